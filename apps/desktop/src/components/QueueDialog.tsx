import { memo, useEffect, useRef, useState } from 'react';
import {
  formatScheduledFull,
  isAwaitingSchedule,
  PRIORITY_LABELS,
  STATUS_LABELS,
  type DownloadDto,
  type QueuePriority,
} from '@qel/protocol';
import { Button } from '@qel/ui';
import { messageOf, type DownloadClient, type QueueMove } from '../ipc';
import { Dialog } from './Dialog';
import { focusDropped } from './focusKeeper';
import { PriorityIndicator } from './PriorityIndicator';

export interface QueueDialogProps {
  client: DownloadClient;
  onClose: () => void;
  /** Called after every accepted change: a move renumbers rows this dialog does not show. */
  onQueueChanged: () => void;
}

const MOVES: readonly { move: QueueMove; label: string; towardTop: boolean }[] = [
  { move: 'top', label: 'Move to top', towardTop: true },
  { move: 'up', label: 'Move up', towardTop: true },
  { move: 'down', label: 'Move down', towardTop: false },
  { move: 'bottom', label: 'Move to bottom', towardTop: false },
];

const PRIORITY_OPTIONS: readonly { value: QueuePriority; text: string }[] = [
  { value: 'high', text: 'High' },
  { value: 'normal', text: 'Normal' },
  { value: 'low', text: 'Low' },
];

/** Where the selected row stands inside its own priority class. */
export function placeInClass(rows: readonly DownloadDto[], selectedId: string | null) {
  const selected = selectedId === null ? null : (rows.find((row) => row.id === selectedId) ?? null);
  if (selected === null) return { selected, atTop: true, atBottom: true };
  const klass = rows.filter((row) => row.queuePriority === selected.queuePriority);
  const index = klass.findIndex((row) => row.id === selected.id);
  return { selected, atTop: index <= 0, atBottom: index === -1 || index === klass.length - 1 };
}

/**
 * What runs next, in the order the scheduler will start it. The native side
 * answers the queue already in dispatch order; the dialog never sorts, and
 * every change answers with the whole queue as it now is. It does not follow
 * live events, so it is drawn again only when its own props change: a long
 * queue redrawn at every progress event of the list would keep the page busy.
 */
export const QueueDialog = memo(function QueueDialog({ client, onClose, onQueueChanged }: QueueDialogProps) {
  const [rows, setRows] = useState<DownloadDto[] | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Set before anything is drawn, so a second press in flight is dropped.
  const busyGuard = useRef(false);
  const alive = useRef(true);
  const read = useRef(false);
  // The control a change was started from: disabled while the change runs,
  // it loses the keyboard focus to the dialog, which gives it back once the
  // control is enabled again; when it stays disabled (a row moved to the
  // top), the focus goes to the chosen row once the answer is drawn.
  const pressed = useRef<HTMLElement | null>(null);
  const list = useRef<HTMLOListElement | null>(null);
  const changing = useRef(false);

  useEffect(() => {
    alive.current = true;
    // Read once per opening, also where effects run twice.
    if (!read.current) {
      read.current = true;
      client.listQueue().then(
        (answer) => {
          if (alive.current) setRows(answer);
        },
        (failure: unknown) => {
          if (alive.current) setError(messageOf(failure));
        },
      );
    }
    return () => {
      alive.current = false;
    };
  }, [client]);

  useEffect(() => {
    if (busy || !changing.current) return;
    changing.current = false;
    const chosen = list.current?.querySelector<HTMLElement>('.queue__row[aria-pressed="true"]') ?? null;
    // A move to either end or a new priority can carry the row far down or up
    // a long queue: it stays in view (where there is layout to scroll: a
    // document without one has no scrollIntoView).
    chosen?.scrollIntoView?.({ block: 'nearest' });
    const control = pressed.current;
    pressed.current = null;
    if (control === null) return;
    // Only where the focus was dropped: a person who moved on keeps their place.
    if (!focusDropped(list.current?.closest('[role="dialog"]') ?? null)) return;
    const usable = control.isConnected && !(control as HTMLButtonElement | HTMLSelectElement).disabled;
    (usable ? control : chosen)?.focus();
  }, [busy]);

  const change = async (call: (id: string) => Promise<DownloadDto[]>) => {
    if (selectedId === null || busyGuard.current) return;
    busyGuard.current = true;
    changing.current = true;
    pressed.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setBusy(true);
    setError(null);
    try {
      const answer = await call(selectedId);
      if (!alive.current) return;
      setRows(answer);
      onQueueChanged();
    } catch (failure) {
      if (alive.current) setError(messageOf(failure));
    } finally {
      busyGuard.current = false;
      if (alive.current) setBusy(false);
    }
  };

  const now = Date.now();
  const { selected, atTop, atBottom } = placeInClass(rows ?? [], selectedId);

  return (
    <Dialog title="Queue" onClose={onClose}>
      <p className="queue__hint">
        The order downloads will start in. Higher priority runs first; inside a priority, the order below is the order
        they start. Moving a row never changes its priority.
      </p>
      {error !== null ? (
        <p className="queue__error" role="alert">
          {error}
        </p>
      ) : null}
      {rows === null ? (
        <p className="queue__empty">Reading the queue…</p>
      ) : rows.length === 0 ? (
        <p className="queue__empty">
          Nothing is waiting. Downloads that are running, finished or waiting to retry do not hold a queue position.
        </p>
      ) : (
        <ol className="queue__list" aria-label="Queue order" ref={list}>
          {rows.map((row, index) => {
            const heading = index === 0 || rows[index - 1]!.queuePriority !== row.queuePriority;
            const scheduled = isAwaitingSchedule(row, now) && row.scheduledStartAt !== null;
            return (
              <li key={row.id} className="queue__item">
                {heading ? <h3 className="queue__group">{PRIORITY_LABELS[row.queuePriority]}</h3> : null}
                <button
                  type="button"
                  className="queue__row"
                  aria-pressed={row.id === selectedId}
                  onClick={() => setSelectedId(row.id)}
                >
                  <PriorityIndicator priority={row.queuePriority} rank={row.queueRank} />
                  <span className="queue__name">{row.displayName}</span>
                  <span
                    className="queue__status"
                    title={scheduled ? `Starts ${formatScheduledFull(row.scheduledStartAt!)}` : undefined}
                  >
                    {scheduled ? 'Scheduled' : STATUS_LABELS[row.status]}
                  </span>
                </button>
              </li>
            );
          })}
        </ol>
      )}
      <div className="queue__actions" role="toolbar" aria-label="Queue order actions">
        {MOVES.map(({ move, label, towardTop }) => (
          <Button
            key={move}
            disabled={busy || selected === null || (towardTop ? atTop : atBottom)}
            onClick={() => void change((id) => client.reorderQueue(id, move))}
          >
            {label}
          </Button>
        ))}
        <label className="queue__priority">
          {selected !== null ? <PriorityIndicator priority={selected.queuePriority} /> : null}
          Priority
          <select
            aria-label="Priority"
            value={selected?.queuePriority ?? 'normal'}
            disabled={busy || selected === null}
            onChange={(event) => {
              const priority = event.target.value as QueuePriority;
              void change((id) => client.setQueuePriority(id, priority));
            }}
          >
            {PRIORITY_OPTIONS.map((option) => (
              <option key={option.value} value={option.value}>
                {option.text}
              </option>
            ))}
          </select>
        </label>
      </div>
      <p className="queue__hint queue__hint--small">
        Changing priority moves the download to the end of its new group. Priority decides what starts first — it does
        not change speed, connections or anything else.
      </p>
    </Dialog>
  );
});
