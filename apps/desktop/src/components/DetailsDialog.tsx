import { useEffect, useRef, useState, type ReactNode } from 'react';
import {
  failureCauseLabel,
  failureDetailText,
  formatDate,
  formatDuration,
  formatEta,
  formatSize,
  formatSpeed,
  isHistoryStatus,
  recoveryGuidance,
  retryText,
  STATUS_LABELS,
  trimText,
  type DownloadDetails,
  type DownloadProgress,
} from '@qel/protocol';
import { Button, joinClasses, Spinner } from '@qel/ui';
import { messageOf, type DownloadClient } from '../ipc';
import type { DownloadsState } from '../state';
import { ControlButtons, type ControlTarget } from './ControlButtons';
import { Dialog } from './Dialog';
import { FailureReason } from './FailureReason';
import { segmentsTitle } from './rowCells';

export interface DetailsDialogProps {
  client: DownloadClient;
  state: DownloadsState;
  id: string;
  onClose: () => void;
}

export const SHA256_INPUT_ID = 'details-sha256';

function Field({ label, value, wrap = false, alert = false }: { label: string; value: string; wrap?: boolean; alert?: boolean }) {
  return (
    <div className="details__field">
      <span className="details__label">{label}</span>
      <span
        className={joinClasses('details__value', wrap && 'details__value--wrap', alert && 'details__value--alert')}
        title={value}
        role={alert ? 'alert' : undefined}
      >
        {value}
      </span>
    </div>
  );
}

function Group({ title, wide = false, lead, children }: { title: string; wide?: boolean; lead?: ReactNode; children: ReactNode }) {
  return (
    <section className={joinClasses('details__group', wide && 'details__group--wide')}>
      <h3 className="details__group-title">{title}</h3>
      {lead}
      <div className="details__grid">{children}</div>
    </section>
  );
}

function progressText(downloaded: number, expected: number | null): string {
  return expected === null ? formatSize(downloaded) : `${formatSize(downloaded)} / ${formatSize(expected)}`;
}

interface IntegrityProps {
  client: DownloadClient;
  details: DownloadDetails;
  adopt: (details: DownloadDetails) => void;
  alive: () => boolean;
}

/** The SHA-256 verdict and the box for an expected digest; reads the snapshot only. */
function Integrity({ client, details, adopt, alive }: IntegrityProps) {
  const stored = details.expectedSha256 ?? '';
  const [entry, setEntry] = useState(stored);
  const [entryFor, setEntryFor] = useState(stored);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const guard = useRef(false);

  // Set again whenever the stored digest changes; typing is never undone by another redraw.
  if (entryFor !== stored) {
    setEntryFor(stored);
    setEntry(stored);
  }

  const unchanged = trimText(entry).toLowerCase() === stored;

  const run = async (work: () => Promise<void>) => {
    if (guard.current) return;
    guard.current = true;
    setBusy(true);
    setProblem(null);
    try {
      await work();
    } catch (failure) {
      if (alive()) setProblem(messageOf(failure));
    } finally {
      guard.current = false;
      if (alive()) setBusy(false);
    }
  };

  const save = () =>
    run(async () => {
      const answer = await client.setExpectedDigest(details.id, entry);
      if (alive()) adopt(answer);
    });

  const verify = () =>
    run(async () => {
      let answer: DownloadDetails;
      try {
        answer = await client.verifyIntegrity(details.id);
      } catch (failure) {
        // The verdict on screen is always the one stored now, never an
        // earlier "Verified" that the failed check may have cleared.
        const fresh = await client.getDetails(details.id);
        if (alive()) adopt(fresh);
        throw failure;
      }
      if (alive()) adopt(answer);
    });

  const mismatch = details.integrityCode === 'mismatch';
  return (
    <div className="details__integrity-block">
      <Field label="SHA-256" value={details.integrity} alert={mismatch} />
      <div className="details__integrity">
        <label htmlFor={SHA256_INPUT_ID} className="details__integrity-label">
          Expected
        </label>
        <input
          id={SHA256_INPUT_ID}
          className="details__integrity-input"
          type="text"
          placeholder="64 hexadecimal characters"
          spellCheck={false}
          autoComplete="off"
          value={entry}
          disabled={busy}
          onChange={(event) => setEntry(event.target.value)}
        />
        <div className="details__integrity-actions">
          <Button disabled={busy || unchanged} onClick={() => void save()}>
            Save
          </Button>
          <Button
            disabled={busy || stored === '' || details.status !== 'completed'}
            onClick={() => void verify()}
          >
            {details.integrityCode === 'not_verified' ? 'Verify' : 'Reverify'}
          </Button>
        </div>
        {problem !== null ? (
          <p className="details__integrity-problem" role="alert">
            {problem}
          </p>
        ) : null}
      </div>
    </div>
  );
}

/**
 * Everything the interface knows about one download. The snapshot is read
 * once; the transfer figures follow this download's live updates while the
 * dialog is open.
 */
export function DetailsDialog({ client, state, id, onClose }: DetailsDialogProps) {
  const [details, setDetails] = useState<DownloadDetails | null>(null);
  const [live, setLive] = useState<DownloadProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirmingCancel, setConfirmingCancel] = useState(false);
  const alive = useRef(true);
  const read = useRef(false);

  useEffect(() => {
    alive.current = true;
    if (!read.current) {
      read.current = true;
      client.getDetails(id).then(
        (answer) => {
          if (alive.current) setDetails(answer);
        },
        (failure: unknown) => {
          if (alive.current) setError(messageOf(failure));
        },
      );
    }
    // A subscription of our own, fed by the same events as the list's.
    const unsubscribe = client.onDownloadUpdate((update) => {
      if (alive.current && update.id === id) setLive(update);
    });
    return () => {
      alive.current = false;
      unsubscribe();
    };
  }, [client, id]);

  const row = state.downloads.find((download) => download.id === id) ?? null;

  let body: ReactNode;
  let dock: ReactNode = null;
  let footer: ReactNode = null;
  if (error !== null) {
    body = (
      <p className="details__error" role="alert">
        {error}
      </p>
    );
  } else if (details === null) {
    body = (
      <div className="details__loading" role="status">
        <Spinner label="Loading details" />
      </div>
    );
  } else {
    const status = live?.status ?? details.status;
    const downloaded = live?.downloadedBytes ?? details.downloadedBytes;
    const expected = live?.expectedSize ?? details.expectedSize;
    const reason = live?.lastError ?? details.lastError;
    const recovery = row?.recovery ?? details.recovery ?? null;
    const stillFailed = status === 'failed';
    const active = status === 'downloading';
    const terminal = isHistoryStatus(status);
    const retryLine = retryText(details.retry);
    const elapsed = active
      ? live?.elapsedMs != null
        ? formatDuration(live.elapsedMs)
        : '—'
      : details.transferDurationMs !== null
        ? formatDuration(details.transferDurationMs)
        : '—';
    const currentSpeed = active ? formatSpeed(live?.speedBps ?? null) : null;
    const timeLeft = active ? formatEta(live?.etaSeconds ?? null) : null;
    const averageSpeed = formatSpeed(details.averageSpeedBps);
    const peakSpeed = formatSpeed(details.peakSpeedBps);
    const progress = progressText(downloaded, expected);

    const parallel =
      row !== null && row.status === 'downloading' && row.segmentationMode !== 'none' && row.activeSegmentCount > 0
        ? {
            active: row.activeSegmentCount,
            mode: row.segmentationMode === 'adaptive' ? 'Adaptive' : 'Fixed',
            target: row.segmentationMode === 'adaptive' ? row.adaptiveTarget : null,
          }
        : null;

    const detail = failureDetailText(recovery);
    const guidance = stillFailed ? recoveryGuidance(recovery) : null;

    body = (
      <div className="details">
        {reason !== null && reason !== '' ? <FailureReason reason={reason} /> : null}
        {recovery !== null ? (
          <Group title={stillFailed ? 'Why it stopped' : 'An earlier attempt failed'} wide>
            <Field label="Cause" value={failureCauseLabel(recovery.failureCause)} wrap />
            {detail !== null ? <Field label="Detail" value={detail} wrap /> : null}
            {!stillFailed && recovery.failureRecordedAt !== null ? (
              <Field label="Recorded" value={formatDate(recovery.failureRecordedAt)} />
            ) : null}
            {guidance !== null ? <Field label="What you can do" value={guidance} wrap /> : null}
          </Group>
        ) : null}
        <Group title="File" wide>
          <Field label="File name" value={details.fileName} wrap />
          <Field label="Source host" value={details.host} />
          <Field label="URL" value={details.displayUrl} wrap />
        </Group>
        <section className="details__group details__group--wide">
          <div className="details__split">
            <div>
              <h3 className="details__group-title">Summary</h3>
              <div className="details__grid">
                <Field label="State" value={STATUS_LABELS[status] ?? status} />
                {retryLine !== null ? <Field label="Retry" value={retryLine} /> : null}
                <Field label="Progress" value={progress} />
                {!active ? <Field label="Download time" value={elapsed} /> : null}
                <Field label="Verification" value={details.verification} />
              </div>
            </div>
            <div>
              <h3 className="details__group-title">Transfer</h3>
              <div className="details__grid">
                <Field label="Downloaded" value={progress} />
                {currentSpeed !== null ? <Field label="Current speed" value={currentSpeed} /> : null}
                {active ? <Field label="Elapsed" value={elapsed} /> : null}
                {timeLeft !== null ? <Field label="ETA" value={`${timeLeft} left`} /> : null}
                {averageSpeed !== null ? <Field label="Average speed" value={averageSpeed} /> : null}
                {peakSpeed !== null ? <Field label="Peak speed" value={peakSpeed} /> : null}
                {terminal && details.completedAt !== null ? (
                  <Field label="Completed" value={formatDate(details.completedAt)} wrap />
                ) : null}
              </div>
            </div>
          </div>
          <Integrity client={client} details={details} adopt={setDetails} alive={() => alive.current} />
        </section>
        {parallel !== null ? (
          <Group
            title="Parallel download"
            wide
            lead={
              <p className="details__activity" title={segmentsTitle(parallel.active)}>
                <span className="dl-row__parallel-icon" aria-hidden="true" />
                {parallel.active} active
              </p>
            }
          >
            <Field label="Mode" value={parallel.mode} />
            {parallel.target !== null ? <Field label="Current target" value={String(parallel.target)} /> : null}
          </Group>
        ) : null}
      </div>
    );

    const target: ControlTarget = {
      id,
      status,
      downloadedBytes: downloaded,
      scheduledStartAt: row?.scheduledStartAt ?? null,
      recovery,
    };
    dock = confirmingCancel ? (
      <div className="details__confirm" role="group" aria-label="Confirm cancel download">
        <p className="details__confirm-title">Discard the partial download?</p>
        <p className="details__confirm-text">
          {downloaded > 0 ? 'This will delete the downloaded partial bytes.' : 'This download will be canceled.'}
        </p>
        <div className="details__confirm-actions">
          <Button onClick={() => setConfirmingCancel(false)}>Keep download</Button>
          <Button
            variant="primary"
            className="ui-button--danger"
            onClick={() => {
              void state.cancel(id);
              setConfirmingCancel(false);
            }}
          >
            Discard partial
          </Button>
        </div>
      </div>
    ) : (
      <div className="details__actions">
        <ControlButtons
          target={target}
          state={state}
          onCancelRequest={() => setConfirmingCancel(true)}
          onRemoved={onClose}
        />
      </div>
    );
    footer = (
      <Button variant="primary" onClick={onClose}>
        Close
      </Button>
    );
  }

  return (
    <Dialog title="Download details" onClose={onClose} actionDock={dock} footer={footer}>
      {body}
    </Dialog>
  );
}
