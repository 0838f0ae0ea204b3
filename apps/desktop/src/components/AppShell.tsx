import { useCallback, useState } from 'react';
import { isWindowClosed } from '@qel/protocol';
import type { DownloadClient } from '../ipc';
import { useDownloads, useInstallNotice, useSettings, useUpdate } from '../state';
import { ADD_URL_INPUT_ID } from './AddUrlBar';
import { CommandBar, type RemovableStatus } from './CommandBar';
import { DetailsDialog } from './DetailsDialog';
import { DownloadsView } from './DownloadsView';
import { QueueDialog } from './QueueDialog';
import { SettingsDialog } from './SettingsDialog';

export { ADD_URL_INPUT_ID };

/** "Add URL…": the focus goes to the downloads view's address field, looked up when chosen. */
function focusAddUrl(): void {
  document.getElementById(ADD_URL_INPUT_ID)?.focus();
}

/** What the shell hands the downloads view. */
export interface ShellView {
  downloads: ReturnType<typeof useDownloads>;
  update: ReturnType<typeof useUpdate>;
  installProblem: ReturnType<typeof useInstallNotice>;
  removeRequest: RemovableStatus | null;
  removeRequestHandled: () => void;
  windowClosed: boolean;
  openDetails: (id: string) => void;
}

export interface ShellDialogs {
  settingsOpen: boolean;
  queueOpen: boolean;
  detailsId: string | null;
  closeSettings: () => void;
  closeQueue: () => void;
  /** After an accepted queue change: a quiet re-read, since a move renumbers rows the dialog does not show. */
  queueChanged: () => void;
  closeDetails: () => void;
}

/**
 * The root view: it owns the state more than one view reads (the one
 * download list, the update notice, the install problem, and a settings
 * reader for the download window), draws the command bar above the
 * downloads view, and opens the dialogs the menus and the list ask for.
 */
export function AppShell({ client }: { client: DownloadClient }) {
  const downloads = useDownloads(client);
  const update = useUpdate(client);
  const installProblem = useInstallNotice(client);
  const shellSettings = useSettings(client);

  const [settingsOpen, setSettingsOpen] = useState(false);
  const [queueOpen, setQueueOpen] = useState(false);
  const [detailsId, setDetailsId] = useState<string | null>(null);
  const [removeRequest, setRemoveRequest] = useState<RemovableStatus | null>(null);

  // One identity for the shell's life: the view handles each request once
  // and never again because of a redraw.
  const removeRequestHandled = useCallback(() => setRemoveRequest(null), []);
  // Stable, so the queue dialog is not drawn again at every list change.
  const closeQueue = useCallback(() => setQueueOpen(false), []);
  const { syncFromBackend } = downloads;
  const queueChanged = useCallback(() => void syncFromBackend(), [syncFromBackend]);

  // Only chooses the sentence a waiting row shows; the native side decides
  // whether anything starts. Worked out again at every drawing.
  const windowClosed = isWindowClosed(
    shellSettings.downloadWindowMode ?? 'off',
    shellSettings.downloadWindowStart,
    shellSettings.downloadWindowEnd,
    Date.now(),
  );

  const view: ShellView = {
    downloads,
    update,
    installProblem,
    removeRequest,
    removeRequestHandled,
    windowClosed,
    openDetails: setDetailsId,
  };
  const dialogs: ShellDialogs = {
    settingsOpen,
    queueOpen,
    detailsId,
    closeSettings: () => {
      setSettingsOpen(false);
      // The download window may just have changed.
      void shellSettings.reload();
    },
    closeQueue,
    queueChanged,
    closeDetails: () => setDetailsId(null),
  };

  return (
    <div className="app-shell">
      <CommandBar
        client={client}
        downloads={downloads}
        onOpenSettings={() => setSettingsOpen(true)}
        onOpenQueue={() => setQueueOpen(true)}
        onAddUrl={focusAddUrl}
        onRemoveByStatus={setRemoveRequest}
      />
      <DownloadsSlot client={client} view={view} dialogs={dialogs} />
      {settingsOpen ? (
        <SettingsDialog client={client} update={update} installProblem={installProblem} onClose={dialogs.closeSettings} />
      ) : null}
    </div>
  );
}

// The downloads view, and the dialogs the menus and the list open over it.
function DownloadsSlot({ client, view, dialogs }: { client: DownloadClient; view: ShellView; dialogs: ShellDialogs }) {
  return (
    <>
      <DownloadsView
        state={view.downloads}
        update={view.update}
        installProblem={view.installProblem}
        openDetails={view.openDetails}
        removeRequest={view.removeRequest}
        removeRequestHandled={view.removeRequestHandled}
        windowClosed={view.windowClosed}
      />
      {dialogs.queueOpen ? (
        <QueueDialog client={client} onClose={dialogs.closeQueue} onQueueChanged={dialogs.queueChanged} />
      ) : null}
      {dialogs.detailsId !== null ? (
        <DetailsDialog
          key={dialogs.detailsId}
          client={client}
          state={view.downloads}
          id={dialogs.detailsId}
          onClose={dialogs.closeDetails}
        />
      ) : null}
    </>
  );
}
