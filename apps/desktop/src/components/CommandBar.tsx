import { useEffect, useRef, useState } from 'react';
import {
  FILE_KINDS,
  GROUP_LABELS,
  KIND_LABELS,
  STATUS_GROUPS,
  type DownloadStatus,
  type KindFilter,
  type StatusFilter,
} from '@qel/protocol';
import { Button } from '@qel/ui';
import type { DownloadClient } from '../ipc';
import type { DownloadsState } from '../state';
import { useTheme, type ThemeMode } from '../theme';
import { AboutDialog } from './AboutDialog';
import { MenuBar, type MenuDefinition } from './MenuBar';
import { PRODUCT_ADDRESS } from './product';
import { ShareDialog } from './ShareDialog';
import { ShortcutsDialog } from './ShortcutsDialog';

/** The statuses the Downloads menu can ask the view to remove. */
export type RemovableStatus = Extract<DownloadStatus, 'completed' | 'failed' | 'canceled'>;

export interface CommandBarProps {
  client: DownloadClient;
  downloads: DownloadsState;
  onOpenSettings: () => void;
  onOpenQueue: () => void;
  onAddUrl: () => void;
  onRemoveByStatus: (status: RemovableStatus) => void;
}

type BarDialog = 'share' | 'about' | 'shortcuts' | null;

const ignoreRefusal = (call: Promise<unknown>) => {
  // A menu has no place to show a refusal.
  call.catch(() => undefined);
};

function ShareGlyph() {
  return (
    <svg className="cmdbar__glyph" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <g fill="none" stroke="currentColor" strokeWidth="1.4">
        <circle cx="4" cy="8" r="2" />
        <circle cx="12" cy="3.5" r="2" />
        <circle cx="12" cy="12.5" r="2" />
        <path d="M5.8 7 10.2 4.5M5.8 9l4.4 2.5" />
      </g>
    </svg>
  );
}

export function CommandBar({ client, downloads, onOpenSettings, onOpenQueue, onAddUrl, onRemoveByStatus }: CommandBarProps) {
  const theme = useTheme();
  const [dialog, setDialog] = useState<BarDialog>(null);
  const search = useRef<HTMLInputElement>(null);

  const focusSearch = () => {
    search.current?.focus();
    search.current?.select();
  };

  // Ctrl+F (Command+F) anywhere, except while a dialog holds the person.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'f' || !(event.ctrlKey || event.metaKey) || event.altKey) return;
      if (document.querySelector('[role="dialog"]')) return;
      event.preventDefault();
      search.current?.focus();
      search.current?.select();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, []);

  // Built anew at every drawing, so counts and disabled states follow the list.
  const visibleWith = (status: RemovableStatus) => downloads.visible.filter((d) => d.status === status).length;
  const removeItem = (status: RemovableStatus, label: string, separatorBefore = false) => {
    const count = visibleWith(status);
    return {
      id: `remove-${status}`,
      label,
      detail: count > 0 ? String(count) : undefined,
      disabled: count === 0,
      separatorBefore,
      action: () => onRemoveByStatus(status),
    };
  };
  const themeItem = (mode: ThemeMode, label: string, separatorBefore = false) => ({
    id: `theme-${mode}`,
    label,
    checked: theme.mode === mode,
    separatorBefore,
    action: () => theme.setMode(mode),
  });

  const menus: MenuDefinition[] = [
    {
      id: 'file',
      label: 'File',
      items: [
        { id: 'add-url', label: 'Add URL…', action: onAddUrl },
        { id: 'queue', label: 'Queue…', action: onOpenQueue },
        { id: 'settings', label: 'Settings…', separatorBefore: true, action: onOpenSettings },
        { id: 'exit', label: 'Exit', separatorBefore: true, action: () => ignoreRefusal(client.quitApplication()) },
      ],
    },
    {
      id: 'downloads',
      label: 'Downloads',
      items: [
        { id: 'pause-all', label: 'Pause all', disabled: !downloads.anyDownloading, action: () => void downloads.pauseAll() },
        {
          id: 'resume-queue',
          label: 'Resume queue',
          disabled: downloads.schedulerRunning,
          action: () => void downloads.resumeQueue(),
        },
        removeItem('completed', 'Remove completed', true),
        removeItem('failed', 'Remove failed'),
        removeItem('canceled', 'Remove canceled'),
        { id: 'reload', label: 'Reload list', separatorBefore: true, action: () => void downloads.refresh() },
      ],
    },
    {
      id: 'view',
      label: 'View',
      items: [
        { id: 'search', label: 'Search', detail: 'Ctrl+F', action: focusSearch },
        { id: 'clear-filters', label: 'Clear filters', disabled: !downloads.filtersActive, action: downloads.clearFilters },
        themeItem('light', 'Light theme', true),
        themeItem('dark', 'Dark theme'),
        themeItem('system', 'Match the system'),
      ],
    },
    {
      id: 'help',
      label: 'Help',
      items: [
        { id: 'shortcuts', label: 'Keyboard shortcuts', action: () => setDialog('shortcuts') },
        { id: 'about', label: 'About Tavrine Download', action: () => setDialog('about') },
        {
          id: 'website',
          label: 'Website',
          detail: PRODUCT_ADDRESS,
          separatorBefore: true,
          action: () => ignoreRefusal(client.openExternalPage('website')),
        },
        {
          id: 'privacy',
          label: 'Privacy',
          detail: `${PRODUCT_ADDRESS}/privacy`,
          action: () => ignoreRefusal(client.openExternalPage('privacy')),
        },
        {
          id: 'terms',
          label: 'Terms',
          detail: `${PRODUCT_ADDRESS}/terms`,
          action: () => ignoreRefusal(client.openExternalPage('terms')),
        },
      ],
    },
  ];

  const close = () => setDialog(null);
  return (
    <header className="cmdbar">
      <MenuBar label="Application" menus={menus} />
      <div className="cmdbar__filters">
        <input
          ref={search}
          type="search"
          className="cmdbar__search"
          placeholder="Search downloads…"
          aria-label="Search downloads"
          value={downloads.query}
          onChange={(e) => downloads.setQuery(e.target.value)}
        />
        <label className="cmdbar__select">
          <span className="ui-visually-hidden">Filter by file type</span>
          <select value={downloads.kindFilter} onChange={(e) => downloads.setKindFilter(e.target.value as KindFilter)}>
            {FILE_KINDS.map((kind) => (
              <option key={kind} value={kind}>
                {KIND_LABELS[kind]}
              </option>
            ))}
          </select>
        </label>
        <label className="cmdbar__select">
          <span className="ui-visually-hidden">Filter by status</span>
          <select value={downloads.filter} onChange={(e) => downloads.setFilter(e.target.value as StatusFilter)}>
            {STATUS_GROUPS.map((group) => (
              <option key={group} value={group}>
                {GROUP_LABELS[group]}
              </option>
            ))}
          </select>
        </label>
      </div>
      <div className="cmdbar__actions">
        <Button variant="ghost" onClick={() => setDialog('share')}>
          <ShareGlyph />
          Share
        </Button>
      </div>
      {dialog === 'share' ? <ShareDialog onClose={close} /> : null}
      {dialog === 'about' ? <AboutDialog client={client} onClose={close} /> : null}
      {dialog === 'shortcuts' ? <ShortcutsDialog onClose={close} /> : null}
    </header>
  );
}
