import { useEffect, useRef, useState } from 'react';
import { availableActions, type DownloadStatus, type Recovery } from '@qel/protocol';
import { Button } from '@qel/ui';
import { messageOf } from '../ipc';
import type { DownloadsState } from '../state';

/** The least a host hands over about the download its controls act on. */
export interface ControlTarget {
  id: string;
  status: DownloadStatus;
  downloadedBytes: number;
  scheduledStartAt: number | null;
  recovery?: Recovery | null | undefined;
}

export interface ControlButtonsProps {
  target: ControlTarget;
  state: DownloadsState;
  /** Given: a Details button is offered. */
  onDetails?: ((id: string) => void) | undefined;
  /** The host confirms, or cancels at once, in its own way. */
  onCancelRequest: (target: ControlTarget) => void;
  /** Given: Schedule or Reschedule can be offered. */
  onScheduleRequest?: ((target: ControlTarget) => void) | undefined;
  /** Called only once the native side has removed the download. */
  onRemoved?: (() => void) | undefined;
}

type LocalCall = 'start' | 'startNow' | 'remove';

/**
 * The contextual buttons of one download, chosen by its status. They only
 * keep a person from pressing what the native side would refuse; the native
 * side decides. Drawn as a fragment, for the host's own row of controls.
 */
export function ControlButtons({
  target,
  state,
  onDetails,
  onCancelRequest,
  onScheduleRequest,
  onRemoved,
}: ControlButtonsProps) {
  // Start, Start now and Remove are not marked pending by the list state: a
  // guard of our own, set before anything is drawn, keeps two presses in
  // one instant to one call.
  const guard = useRef(false);
  const [local, setLocal] = useState<LocalCall | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const { id, status, scheduledStartAt } = target;
  const actions = availableActions(status, target.recovery ?? null);
  const busy = state.pending.has(id) || local !== null;
  const awaiting = status === 'queued' && scheduledStartAt !== null && scheduledStartAt > Date.now();

  const runLocal = async (kind: LocalCall, work: () => Promise<void>, onSuccess?: () => void) => {
    if (guard.current) return;
    guard.current = true;
    setRefusal(null);
    setLocal(kind);
    try {
      await work();
      onSuccess?.();
    } catch (failure) {
      if (alive.current) setRefusal(messageOf(failure));
    } finally {
      guard.current = false;
      if (alive.current) setLocal(null);
    }
  };

  return (
    <>
      {actions.pause ? (
        <Button variant="accent" disabled={busy} onClick={() => void state.pause(id)}>
          Pause
        </Button>
      ) : null}
      {actions.start ? (
        <Button variant="primary" disabled={busy} onClick={() => void runLocal('start', () => state.startDownload(id))}>
          Start
        </Button>
      ) : null}
      {awaiting ? (
        <Button
          variant="primary"
          disabled={busy}
          onClick={() => void runLocal('startNow', () => state.startScheduledNow(id))}
        >
          Start now
        </Button>
      ) : null}
      {actions.schedule && onScheduleRequest !== undefined ? (
        <Button disabled={busy} onClick={() => onScheduleRequest(target)}>
          {scheduledStartAt !== null ? 'Reschedule' : 'Schedule'}
        </Button>
      ) : null}
      {actions.resume ? (
        <Button variant="primary" disabled={busy} onClick={() => void state.resume(id)}>
          Resume
        </Button>
      ) : null}
      {actions.retry ? (
        <Button variant="primary" disabled={busy} onClick={() => void state.retry(id)}>
          Retry
        </Button>
      ) : null}
      {actions.open ? (
        <Button variant="accent" onClick={() => state.openFile(id)}>
          Open
        </Button>
      ) : null}
      {actions.reveal ? (
        <Button variant="accent" onClick={() => state.openFolder(id)}>
          Reveal
        </Button>
      ) : null}
      {onDetails !== undefined ? (
        <Button variant="accent" onClick={() => onDetails(id)}>
          Details
        </Button>
      ) : null}
      {actions.cancel ? (
        <Button disabled={busy} onClick={() => onCancelRequest(target)}>
          Cancel download
        </Button>
      ) : null}
      {actions.remove ? (
        <Button disabled={busy} onClick={() => void runLocal('remove', () => state.remove(id), onRemoved)}>
          {local === 'remove' ? 'Removing…' : 'Remove'}
        </Button>
      ) : null}
      {refusal !== null ? (
        <span className="control-actions__error" role="alert">
          {refusal}
        </span>
      ) : null}
    </>
  );
}
