import { act, cleanup, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { AppShell } from '../../src/components/AppShell';
import { createCommandClient } from '../../src/ipc/client';
import { DownloadClientProvider } from '../../src/ipc/context';
import { AppearanceProvider } from '../../src/theme';
import { FakeBridge, flush } from '../support/fakeBridge';
import { installSystemScheme, resetDocumentAppearance } from '../support/media';
import { download, progress, settings } from '../support/records';
import type { DownloadDto } from '@qel/protocol';

async function mountShell(records: DownloadDto[], options: { schedulerRunning?: boolean } = {}) {
  const bridge = new FakeBridge();
  bridge.answer('get_settings', settings({ schedulerRunning: options.schedulerRunning ?? true }));
  bridge.answer('list_downloads', records);
  bridge.answer('update_notice', { kind: 'none' });
  bridge.answer('macos_install_state', null);
  const client = createCommandClient(bridge);
  render(
    <DownloadClientProvider client={client}>
      <AppearanceProvider>
        <AppShell client={client} />
      </AppearanceProvider>
    </DownloadClientProvider>,
  );
  await act(() => flush(10));
  return bridge;
}

const user = () => userEvent.setup();
const topButton = (name: string) =>
  within(screen.getByRole('menubar', { name: 'Application' })).getByRole('menuitem', { name });
const menuItem = (name: string | RegExp) => {
  const menu = within(screen.getByRole('menu'));
  return menu.queryByRole('menuitem', { name }) ?? menu.getByRole('menuitemradio', { name });
};
async function openMenu(name: string) {
  await user().click(topButton(name));
  return screen.getByRole('menu', { name });
}
const detailOf = (el: HTMLElement) => el.querySelector('.menu__detail')?.textContent ?? null;

beforeEach(() => {
  installSystemScheme(false);
});
afterEach(() => {
  cleanup();
  resetDocumentAppearance();
});

describe('the command bar', () => {
  it('has the menu bar, the search, the two filters and the Share button', async () => {
    await mountShell([]);
    expect(screen.getByRole('menubar', { name: 'Application' })).toBeTruthy();
    expect(['File', 'Downloads', 'View', 'Help'].map((n) => topButton(n).textContent)).toEqual([
      'File',
      'Downloads',
      'View',
      'Help',
    ]);
    const search = screen.getByRole('searchbox', { name: 'Search downloads' });
    expect(search.getAttribute('placeholder')).toBe('Search downloads…');
    const kinds = screen.getByRole('combobox', { name: 'Filter by file type' });
    expect(within(kinds).getAllByRole('option').map((o) => o.textContent)).toEqual([
      'All types',
      'Images',
      'Video',
      'Audio',
      'Documents',
      'Archives',
      'Programs',
      'Unknown',
    ]);
    const statuses = screen.getByRole('combobox', { name: 'Filter by status' });
    expect(within(statuses).getAllByRole('option').map((o) => (o as HTMLOptionElement).value)).toEqual([
      'all',
      'downloading',
      'queued',
      'paused',
      'completed',
      'failed',
      'canceled',
    ]);
    expect(screen.getByRole('button', { name: 'Share' }).className).toContain('ui-button--ghost');
  });

  it('counts only the visible rows in the remove items and asks for nothing when none match', async () => {
    await mountShell([
      download({ displayName: 'a.iso', status: 'completed' }),
      download({ displayName: 'b.iso', status: 'completed' }),
      download({ displayName: 'c.iso', status: 'completed' }),
      download({ displayName: 'hidden-1.zip', status: 'completed' }),
      download({ displayName: 'hidden-2.zip', status: 'completed' }),
      download({ displayName: 'gone.iso', status: 'canceled' }),
    ]);
    await user().type(screen.getByRole('searchbox', { name: 'Search downloads' }), 'iso');
    await openMenu('Downloads');
    expect(detailOf(menuItem(/^Remove completed/))).toBe('3');
    expect(detailOf(menuItem(/^Remove canceled/))).toBe('1');
    const failed = menuItem('Remove failed');
    expect(failed.getAttribute('aria-disabled')).toBe('true');
    expect(detailOf(failed)).toBeNull();
    await user().click(failed);
    expect(screen.getByRole('menu', { name: 'Downloads' })).toBeTruthy();
  });

  it('enables Pause all only while some row, filtered or not, is downloading', async () => {
    const running = download({ displayName: 'big.iso', status: 'probing' });
    const bridge = await mountShell([running, download({ displayName: 'other.txt', status: 'queued' })]);
    await user().type(screen.getByRole('searchbox', { name: 'Search downloads' }), 'other');
    await openMenu('Downloads');
    expect(menuItem('Pause all').getAttribute('aria-disabled')).toBe('true');
    await act(async () => {
      bridge.emit('download:update', progress(running.id, { status: 'downloading' }));
      await flush();
    });
    expect(menuItem('Pause all').hasAttribute('aria-disabled')).toBe(false);
    bridge.answer('pause_all_downloads', { paused: 1 });
    await user().click(menuItem('Pause all'));
    await act(() => flush());
    expect(bridge.callsOf('pause_all_downloads')).toHaveLength(1);
  });

  it.each([
    [true, 'true'],
    [false, null],
  ])('with the scheduler running %s draws Resume queue disabled %s', async (running, disabled) => {
    const bridge = await mountShell([], { schedulerRunning: running });
    await openMenu('Downloads');
    expect(menuItem('Resume queue').getAttribute('aria-disabled')).toBe(disabled);
    if (!running) {
      bridge.answer('resume_queue', []);
      await user().click(menuItem('Resume queue'));
      await act(() => flush());
      expect(bridge.callsOf('resume_queue')).toHaveLength(1);
    }
  });

  it('reloads the list from the menu', async () => {
    const bridge = await mountShell([]);
    const before = bridge.callsOf('list_downloads').length;
    await openMenu('Downloads');
    await user().click(menuItem('Reload list'));
    await act(() => flush());
    expect(bridge.callsOf('list_downloads')).toHaveLength(before + 1);
  });

  it('sends Exit, Website, Privacy and Terms to the native side and shows nothing when refused', async () => {
    const bridge = await mountShell([]);
    bridge.answer('open_external_page', () => Promise.reject({ code: 'external_page_unavailable', message: 'That page could not be opened in your browser.' }));
    bridge.answer('quit_application', null);
    await openMenu('Help');
    expect(detailOf(menuItem(/^Website/))).toBe('tavrine.app');
    expect(detailOf(menuItem(/^Privacy/))).toBe('tavrine.app/privacy');
    expect(detailOf(menuItem(/^Terms/))).toBe('tavrine.app/terms');
    await user().keyboard('{Escape}');
    for (const name of ['Website', 'Privacy', 'Terms']) {
      await openMenu('Help');
      await user().click(menuItem(new RegExp(`^${name}`)));
    }
    await openMenu('File');
    await user().click(menuItem('Exit'));
    await act(() => flush());
    expect(bridge.callsOf('open_external_page').map((c) => c.args)).toEqual([
      { page: 'website' },
      { page: 'privacy' },
      { page: 'terms' },
    ]);
    expect(bridge.callsOf('quit_application').map((c) => c.args)).toEqual([undefined]);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('marks the theme in force and applies the one chosen', async () => {
    await mountShell([]);
    await openMenu('View');
    expect(menuItem('Match the system').getAttribute('aria-checked')).toBe('true');
    expect(menuItem('Light theme').getAttribute('aria-checked')).toBe('false');
    await user().click(menuItem('Dark theme'));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(localStorage.getItem('qel.theme')).toBe('dark');
    await openMenu('View');
    expect(menuItem('Dark theme').getAttribute('aria-checked')).toBe('true');
    expect(menuItem('Dark theme').querySelector('.menu__check')?.textContent).toBe('✓');
  });

  it('leaves the focus in the field Search and Add URL… name', async () => {
    await mountShell([]);
    await openMenu('View');
    await user().click(menuItem(/^Search/));
    expect(document.activeElement).toBe(screen.getByRole('searchbox', { name: 'Search downloads' }));
    await openMenu('File');
    await user().click(menuItem('Add URL…'));
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Download URL' }));
  });

  it('treats a search of spaces as no filter and clears every narrowing in one step', async () => {
    await mountShell([download({ displayName: 'a.iso' })]);
    const search = screen.getByRole('searchbox', { name: 'Search downloads' });
    await user().type(search, '   ');
    await openMenu('View');
    expect(menuItem('Clear filters').getAttribute('aria-disabled')).toBe('true');
    await user().keyboard('{Escape}');
    await user().selectOptions(screen.getByRole('combobox', { name: 'Filter by status' }), 'failed');
    await openMenu('View');
    await user().click(menuItem('Clear filters'));
    expect((search as HTMLInputElement).value).toBe('');
    expect((screen.getByRole('combobox', { name: 'Filter by status' }) as HTMLSelectElement).value).toBe('all');
  });
});

describe('Ctrl+F', () => {
  it.each([
    ['{Control>}f{/Control}', true],
    ['{Meta>}f{/Meta}', true],
    ['{Control>}{Shift>}F{/Shift}{/Control}', false],
    ['{Control>}{Alt>}f{/Alt}{/Control}', false],
    ['f', false],
  ])('%s moves the focus to the search and selects its text: %s', async (keys, taken) => {
    await mountShell([]);
    const search = screen.getByRole('searchbox', { name: 'Search downloads' }) as HTMLInputElement;
    await user().type(search, 'old');
    act(() => screen.getByRole('button', { name: 'Share' }).focus());
    await user().keyboard(keys);
    expect(document.activeElement === search).toBe(taken);
    if (taken) expect([search.selectionStart, search.selectionEnd]).toEqual([0, 3]);
  });

  it('is left alone while a dialog is open', async () => {
    await mountShell([]);
    await user().click(screen.getByRole('button', { name: 'Share' }));
    const dialog = screen.getByRole('dialog', { name: 'Share Tavrine Download' });
    await user().keyboard('{Control>}f{/Control}');
    expect(dialog.contains(document.activeElement)).toBe(true);
  });
});
