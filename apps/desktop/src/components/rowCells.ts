// What each cell of a download row shows, by status. Every value comes from
// the row as the native side reported it; the only things worked out here
// are the percentage and the sentences of waiting rows. Pure: the clock and
// the download window's reading are handed in, read once per drawing.
import {
  formatEta,
  formatScheduledFull,
  formatScheduledStart,
  formatSize,
  formatSpeed,
  formatTimestampCompact,
  isAwaitingSchedule,
  recoveryHint,
  retryText,
  type DownloadStatus,
} from '@qel/protocol';
import type { DownloadView } from '../state';

/** A cell's text with its tooltip, when it has one. */
export interface CellText {
  text: string;
  title?: string | undefined;
}

export type ProgressCell =
  | { kind: 'bar'; pct: number | null; beside: string }
  | { kind: 'muted'; text: string; title?: string | undefined }
  | { kind: 'error'; text: string; title: string }
  | { kind: 'complete' };

export const WINDOW_WAIT = {
  text: 'Waiting for window',
  title: 'New downloads start inside the download window',
} as const;
export const SLOT_WAIT = { text: 'Waiting for a slot', title: 'Waiting for an available download slot' } as const;
export const DOWNLOAD_FAILED = 'Download failed';
export const WAITING_TO_RETRY = 'Waiting to retry';
const DASH = '—';

/** Rounded half up, never above 100; none without a known size above 0. */
export function percentOf(downloaded: number, expected: number | null): number | null {
  if (expected === null || !(expected > 0)) return null;
  const pct = Math.floor((downloaded * 100) / expected + 0.5);
  return Math.min(100, Math.max(0, pct));
}

/** The statuses whose row shows its priority and place in the queue. */
export function showsPriority(status: DownloadStatus): boolean {
  return status === 'queued' || status === 'held' || status === 'retry_wait';
}

export function nameTitle(row: Pick<DownloadView, 'displayName' | 'host'>): string {
  return `${row.displayName} — ${row.host}`;
}

/** The instant in full while the row waits for its own scheduled start, else none. */
export function scheduledFullOf(row: DownloadView, now: number): string | null {
  return isAwaitingSchedule(row, now) && row.scheduledStartAt !== null ? formatScheduledFull(row.scheduledStartAt) : null;
}

/** The error line of a failed or interrupted row: the reason, then what to do or how retries went. */
export function errorLine(row: Pick<DownloadView, 'lastError' | 'recovery' | 'retry'>): CellText & { title: string } {
  const reason = row.lastError !== null && row.lastError !== '' ? row.lastError : DOWNLOAD_FAILED;
  const hint = recoveryHint(row.recovery);
  if (hint !== null) return { text: `${reason} · ${hint}`, title: reason };
  const retry = retryText(row.retry);
  if (retry !== null) return { text: `${reason} · ${retry}`, title: reason };
  return { text: reason, title: reason };
}

function pctOrDash(row: DownloadView): ProgressCell {
  const pct = percentOf(row.downloadedBytes, row.expectedSize);
  return { kind: 'muted', text: pct === null ? DASH : `${pct}%` };
}

export function progressCell(row: DownloadView, now: number, windowClosed: boolean): ProgressCell {
  switch (row.status) {
    case 'queued':
      // A row's own schedule first; a shut window before the slots, which
      // are free while it is shut.
      if (isAwaitingSchedule(row, now)) return { kind: 'muted', text: DASH };
      if (windowClosed) return { kind: 'muted', ...WINDOW_WAIT };
      return { kind: 'muted', ...SLOT_WAIT };
    case 'downloading': {
      const pct = percentOf(row.downloadedBytes, row.expectedSize);
      return { kind: 'bar', pct, beside: pct === null ? formatSize(row.downloadedBytes) : `${pct}%` };
    }
    case 'retry_wait': {
      const text = retryText(row.retry) ?? WAITING_TO_RETRY;
      const title = row.lastError !== null && row.lastError !== '' ? row.lastError : undefined;
      return { kind: 'muted', text, title };
    }
    case 'completed':
      return { kind: 'complete' };
    case 'failed':
    case 'interrupted':
      return { kind: 'error', ...errorLine(row) };
    default:
      return pctOrDash(row);
  }
}

export function sizeCell(expected: number | null): CellText {
  return expected === null ? { text: formatSize(null), title: 'Unknown size' } : { text: formatSize(expected) };
}

export function speedCell(row: Pick<DownloadView, 'status' | 'speedBps'>): string {
  if (row.status !== 'downloading') return DASH;
  return formatSpeed(row.speedBps) ?? DASH;
}

/** The count of active segments to show, or none for an empty cell. */
export function parallelCount(
  row: Pick<DownloadView, 'status' | 'segmentationMode' | 'activeSegmentCount'>,
): number | null {
  if (row.status !== 'downloading' || row.segmentationMode === 'none' || !(row.activeSegmentCount > 0)) return null;
  return row.activeSegmentCount;
}

export const segmentsTitle = (count: number): string => `${count} active download segments`;

export function whenCell(row: DownloadView, now: number): CellText {
  switch (row.status) {
    case 'held':
      return { text: DASH };
    case 'queued':
      if (isAwaitingSchedule(row, now) && row.scheduledStartAt !== null) {
        return {
          text: formatScheduledStart(row.scheduledStartAt),
          title: `Starts ${formatScheduledFull(row.scheduledStartAt)}`,
        };
      }
      return { text: DASH };
    case 'downloading': {
      const eta = formatEta(row.etaSeconds);
      return { text: eta === null ? DASH : `${eta} left` };
    }
    default:
      return { text: formatTimestampCompact(row.updatedAt) };
  }
}
