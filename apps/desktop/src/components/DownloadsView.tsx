import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { isRemovable, type DownloadStatus } from '@qel/protocol';
import { Button } from '@qel/ui';
import { messageOf } from '../ipc';
import type { DownloadView, DownloadsState, UpdateState } from '../state';
import type { MacInstallProblem } from '@qel/protocol';
import { AddUrlBar } from './AddUrlBar';
import { CancelConfirm } from './CancelConfirm';
import type { RemovableStatus } from './CommandBar';
import { ControlButtons, type ControlTarget } from './ControlButtons';
import { DownloadList } from './DownloadList';
import { useFocusKeeper } from './focusKeeper';
import { MenuBar, type MenuDefinition } from './MenuBar';
import { InstallNotice, LiveUpdatesLine, UpdateNotice } from './Notices';
import { RemoveSelectedConfirm } from './RemoveSelectedConfirm';
import { useEscapeClearsSelection, useSelection } from './useSelection';
import { ViewDialogs } from './ViewDialogs';

export interface DownloadsViewProps {
  state: DownloadsState;
  update: UpdateState;
  installProblem: MacInstallProblem;
  openDetails: (id: string) => void;
  /** Put there by the Downloads menu's "Remove completed", "Remove failed" and "Remove canceled". */
  removeRequest: RemovableStatus | null;
  removeRequestHandled: () => void;
  /** Display only: chooses what a waiting row says. */
  windowClosed: boolean;
}

const NO_ROWS_TICKED = 'Tick downloads, or use Select, to choose what to remove.';
const ONLY_FINISHED = 'Only finished downloads can be removed.';
export const BULK_REMOVE_REASON_ID = 'bulk-remove-reason';

const NO_LINK_TEXTS: ReadonlyMap<string, string> = new Map();

function countWith(rows: readonly DownloadView[], status: DownloadStatus): number {
  let n = 0;
  for (const row of rows) if (row.status === status) n += 1;
  return n;
}

/**
 * The main view: the add bar, the toolbar for the selected row and the
 * ticked rows, the standing notices and the list. It decides nothing about
 * downloads; every action goes through the list state, and what it disables
 * only spares a person a press the native side would refuse.
 */
export function DownloadsView({
  state,
  update,
  installProblem,
  openDetails,
  removeRequest,
  removeRequestHandled,
  windowClosed,
}: DownloadsViewProps) {
  const { visible, downloads } = state;
  const selection = useSelection(visible, { filter: state.filter, kindFilter: state.kindFilter, query: state.query });
  const { selectedId, selectedRow, ticked, tickedRows, select, clearSelection, clearSelectionOf, tickExactly } =
    selection;
  useEscapeClearsSelection(clearSelection);
  // A row control disables itself while its call runs and the answer may
  // replace it (Pause by Resume); the keyboard stays on the toolbar.
  const toolbar = useRef<HTMLDivElement>(null);
  useFocusKeeper(toolbar);

  const [intakeText, setIntakeText] = useState<string | null>(null);
  const [linkTexts, setLinkTexts] = useState<ReadonlyMap<string, string>>(NO_LINK_TEXTS);
  const [collecting, setCollecting] = useState(false);
  const [cancelTarget, setCancelTarget] = useState<ControlTarget | null>(null);
  const [scheduling, setScheduling] = useState<ControlTarget | null>(null);

  const [removalRows, setRemovalRows] = useState<readonly DownloadView[] | null>(null);
  const [removing, setRemoving] = useState(false);
  const [removalError, setRemovalError] = useState<string | null>(null);
  // Read and set before anything is drawn: two presses in one instant start one call.
  const removalGuard = useRef(false);

  const activate = useCallback(
    (id: string) => {
      select(id);
      openDetails(id);
    },
    [select, openDetails],
  );

  const openRemoval = (rows: readonly DownloadView[]) => {
    setRemovalError(null);
    setRemovalRows(rows);
  };
  const closeRemoval = () => {
    setRemovalRows(null);
    setRemovalError(null);
  };

  const confirmRemoval = async () => {
    const rows = removalRows;
    if (rows === null || removalGuard.current) return;
    removalGuard.current = true;
    setRemovalError(null);
    setRemoving(true);
    const ids = rows.map((row) => row.id);
    try {
      await state.removeMany(ids);
      selection.clearTicks();
      setRemovalRows(null);
      if (selectedId !== null && ids.includes(selectedId)) clearSelectionOf(selectedId);
    } catch (failure) {
      // Nothing was removed: every row and every tick stays.
      setRemovalError(messageOf(failure));
    } finally {
      removalGuard.current = false;
      setRemoving(false);
    }
  };

  // A menu request reaches removal only through the same confirmation, and
  // only for rows on screen. Acknowledged at once, so one press opens it once.
  useEffect(() => {
    if (removeRequest === null) return;
    removeRequestHandled();
    const rows = visible.filter((row) => row.status === removeRequest);
    if (rows.length === 0) return;
    tickExactly(rows.map((row) => row.id));
    openRemoval(rows);
    // Only a new request acts; the rows are those on screen at that moment.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [removeRequest]);

  const cancelRequest = (target: ControlTarget) => {
    // Nothing saved, nothing to lose: no question.
    if (target.downloadedBytes > 0) setCancelTarget(target);
    else void state.cancel(target.id);
  };

  const tickedCount = tickedRows.length;
  const allRemovable = tickedCount > 0 && tickedRows.every((row) => isRemovable(row.status));
  const removalBlocked = allRemovable ? null : tickedCount === 0 ? NO_ROWS_TICKED : ONLY_FINISHED;

  const counts = useMemo(
    () => ({
      completed: countWith(visible, 'completed'),
      failed: countWith(visible, 'failed'),
      canceled: countWith(visible, 'canceled'),
    }),
    [visible],
  );
  const tickStatus = (status: RemovableStatus, label: string, separatorBefore = false) => ({
    id: `select-${status}`,
    label,
    detail: counts[status] > 0 ? String(counts[status]) : undefined,
    disabled: counts[status] === 0,
    separatorBefore,
    action: () => tickExactly(visible.filter((row) => row.status === status).map((row) => row.id)),
  });
  const selectMenu: MenuDefinition[] = [
    {
      id: 'select',
      label: 'Select',
      accessibleLabel: 'Select downloads',
      items: [
        {
          id: 'select-all',
          label: 'Select all matching downloads',
          disabled: visible.length === 0,
          action: () => tickExactly(visible.map((row) => row.id)),
        },
        tickStatus('completed', 'Select completed downloads', true),
        tickStatus('failed', 'Select failed downloads'),
        tickStatus('canceled', 'Select canceled downloads'),
      ],
    },
  ];

  const schedulingName =
    scheduling === null ? '' : (downloads.find((row) => row.id === scheduling.id)?.displayName ?? 'this download');

  return (
    <main className="view">
      <div className="app-header">
        <AddUrlBar
          adding={state.adding}
          nativeError={state.addError}
          onSubmit={(url) => void state.addUrl(url)}
          onDismissError={state.clearAddError}
          onSaveTo={state.addUrlWithFolder}
          onAddMany={(text) => {
            setLinkTexts(NO_LINK_TEXTS);
            setIntakeText(text);
          }}
          onCollect={() => setCollecting(true)}
        />
      </div>
      <div className="toolbar" role="toolbar" aria-label="Download actions" ref={toolbar} tabIndex={-1}>
        {/* In a narrow window the lane scrolls; a button the keyboard reaches is brought whole into view
            (where there is layout to scroll: a document without one has no scrollIntoView). */}
        <div className="toolbar__actions" onFocus={(event) => event.target.scrollIntoView?.({ block: 'nearest', inline: 'nearest' })}>
          {state.anyDownloading ? <Button onClick={() => void state.pauseAll()}>Pause all</Button> : null}
          {!state.schedulerRunning ? (
            <Button variant="primary" onClick={() => void state.resumeQueue()}>
              Resume queue
            </Button>
          ) : null}
          {selectedRow === null ? (
            <span className="toolbar__hint">
              {visible.length} of {downloads.length}
            </span>
          ) : (
            <ControlButtons
              key={selectedRow.id}
              target={selectedRow}
              state={state}
              onDetails={activate}
              onCancelRequest={cancelRequest}
              onScheduleRequest={setScheduling}
              onRemoved={() => clearSelectionOf(selectedRow.id)}
            />
          )}
        </div>
        <div className="toolbar__bulk">
          <span className="toolbar__count" aria-live="polite">
            {tickedCount > 0 ? `${tickedCount} selected` : ''}
          </span>
          <MenuBar label="Selection" className="menubar--toolbar" menus={selectMenu} />
          <Button disabled={tickedCount === 0} onClick={selection.clearTicks}>
            Clear
          </Button>
          <Button
            disabled={!allRemovable}
            title={removalBlocked ?? undefined}
            aria-label={`Remove ${tickedCount} selected ${tickedCount === 1 ? 'download' : 'downloads'}`}
            aria-describedby={removalBlocked !== null ? BULK_REMOVE_REASON_ID : undefined}
            onClick={() => openRemoval(tickedRows)}
          >
            Remove {tickedCount}
          </Button>
          {removalBlocked !== null ? (
            <span id={BULK_REMOVE_REASON_ID} className="ui-visually-hidden">
              {removalBlocked}
            </span>
          ) : null}
        </div>
      </div>
      <div className="app-content">
        <InstallNotice problem={installProblem} />
        <UpdateNotice update={update} installProblem={installProblem} />
        <LiveUpdatesLine liveUpdates={state.liveUpdates} />
        <DownloadList
          rows={visible}
          total={downloads.length}
          loadState={state.loadState}
          loadError={state.loadError}
          selectedId={selectedId}
          ticked={ticked}
          windowClosed={windowClosed}
          onSelect={select}
          onTick={selection.tick}
          onToggleAll={selection.toggleAll}
          onActivate={activate}
          onReload={() => void state.refresh()}
        />
      </div>
      {cancelTarget !== null ? (
        <CancelConfirm
          onConfirm={() => void state.cancel(cancelTarget.id)}
          onClose={() => setCancelTarget(null)}
        />
      ) : null}
      {removalRows !== null ? (
        <RemoveSelectedConfirm
          rows={removalRows}
          removing={removing}
          error={removalError}
          onConfirm={() => void confirmRemoval()}
          onClose={closeRemoval}
        />
      ) : null}
      <ViewDialogs
        state={state}
        intakeText={intakeText}
        linkTexts={linkTexts}
        closeIntake={() => {
          setIntakeText(null);
          setLinkTexts(NO_LINK_TEXTS);
        }}
        collecting={collecting}
        closeCollect={() => setCollecting(false)}
        confirmCollect={(urls, texts) => {
          setCollecting(false);
          setLinkTexts(texts);
          setIntakeText(urls.join('\n'));
        }}
        scheduling={scheduling}
        schedulingName={schedulingName}
        closeSchedule={() => setScheduling(null)}
      />
    </main>
  );
}
