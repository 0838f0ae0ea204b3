import { useEffect, useRef, useState } from 'react';
import { formatScheduledFull, resolveLocalInput, toLocalInput } from '@qel/protocol';
import { Button } from '@qel/ui';
import { messageOf } from '../ipc';
import { Dialog } from './Dialog';
import { localInputRefusal } from './localTimeText';
import { DateTimeField } from './TimePicker';

export interface ScheduleDialogProps {
  fileName: string;
  /** The instant already chosen, UTC milliseconds; none for a first schedule. */
  current: number | null;
  /** Resolves once the native side accepted the instant; rejects with its refusal. */
  schedule: (at: number) => Promise<void>;
  onClose: () => void;
}

/**
 * The instant before which one download may not start. The native side
 * decides whether it lies in the future, against its own clock; the dialog
 * only refuses what no clock could accept.
 */
export function ScheduleDialog({ fileName, current, schedule, onClose }: ScheduleDialogProps) {
  const [value, setValue] = useState(() => (current === null ? '' : toLocalInput(current)));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // A refusal that arrives after the dialog has gone is not shown.
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);
  const first = current === null;
  const resolved = resolveLocalInput(value);

  // Read and set before any drawing: two presses in one instant send once.
  const sending = useRef(false);

  const submit = () => {
    if (busy || sending.current) return;
    if (!resolved.ok) {
      setError(localInputRefusal(resolved));
      return;
    }
    setError(null);
    setBusy(true);
    sending.current = true;
    schedule(resolved.at).then(
      () => {
        if (open.current) onClose();
      },
      (failure: unknown) => {
        if (open.current) setError(messageOf(failure));
      },
    ).finally(() => {
      sending.current = false;
      if (open.current) setBusy(false);
    });
  };

  const close = () => {
    open.current = false;
    onClose();
  };

  return (
    <Dialog
      title={first ? 'Schedule download' : 'Change scheduled time'}
      onClose={close}
      wide
      footer={
        <>
          <Button onClick={close} disabled={busy}>
            Cancel
          </Button>
          <Button variant="primary" loading={busy} disabled={value === ''} onClick={submit}>
            {first ? 'Schedule' : 'Change time'}
          </Button>
        </>
      }
    >
      <p className="confirm__text">
        <strong>{fileName}</strong> will stay in the queue, keeping its position and priority, and will not start before
        the time you choose.
      </p>
      <div className="schedule__field">
        <span aria-hidden="true">Start no earlier than</span>
        <DateTimeField
          label="Start no earlier than"
          value={value}
          autoFocus
          reserve
          onChange={(next) => {
            setValue(next);
            // A refusal of the previous value is no verdict on this one.
            setError(null);
          }}
        />
      </div>
      {resolved.ok ? <p className="schedule__preview">{formatScheduledFull(resolved.at)}</p> : null}
      {error !== null ? (
        <p className="schedule__error" role="alert">
          {error}
        </p>
      ) : null}
    </Dialog>
  );
}
