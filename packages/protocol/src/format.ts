import type { RetryDto } from './schemas.js';

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'] as const;

/** Half away from zero for the non-negative values used here (a tie rounds up). */
function roundHalfUp(value: number): number {
  return Math.floor(value + 0.5);
}

export function formatSize(bytes: number | null): string {
  if (bytes === null) return 'N/A';
  if (!(bytes > 0)) return '0 B';
  let unit = 0;
  let scale = 1;
  while (bytes / scale >= 1024 && unit < UNITS.length - 1) {
    scale *= 1024;
    unit += 1;
  }
  if (unit === 0) return `${roundHalfUp(bytes)} B`;
  // Scaling first and dividing by the power of two keeps ties exact.
  if (bytes / scale < 10) return `${(roundHalfUp((bytes * 10) / scale) / 10).toFixed(1)} ${UNITS[unit]}`;
  return `${roundHalfUp(bytes / scale)} ${UNITS[unit]}`;
}

export function formatSpeed(bps: number | null): string | null {
  if (bps === null || !(bps > 0)) return null;
  return `${formatSize(bps)}/s`;
}

function spanText(totalSeconds: number): string {
  if (totalSeconds < 60) return `${totalSeconds}s`;
  if (totalSeconds < 3600) return `${Math.floor(totalSeconds / 60)}m ${totalSeconds % 60}s`;
  return `${Math.floor(totalSeconds / 3600)}h ${Math.floor((totalSeconds % 3600) / 60)}m`;
}

export function formatDuration(ms: number): string {
  if (!(ms >= 0) || !Number.isFinite(ms)) return '—';
  return spanText(roundHalfUp(ms / 1000));
}

export function formatEta(seconds: number | null): string | null {
  if (seconds === null || !(seconds >= 0) || !Number.isFinite(seconds)) return null;
  return spanText(Math.floor(seconds));
}

function validDate(ms: number): Date | null {
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? null : date;
}

const pad2 = (n: number): string => String(n).padStart(2, '0');
const pad4 = (n: number): string => (n < 0 ? '-' + String(-n).padStart(4, '0') : String(n).padStart(4, '0'));

/** Local day/month/year hours:minutes, e.g. "03/09/2026 03:08". */
export function formatDate(ms: number): string {
  const d = validDate(ms);
  if (d === null) return '—';
  return `${pad2(d.getDate())}/${pad2(d.getMonth() + 1)}/${pad4(d.getFullYear())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** Fixed-width US short form, e.g. "08/10/26 10:40 PM". */
export function formatTimestampCompact(ms: number): string {
  const d = validDate(ms);
  if (d === null) return '—';
  const hours = d.getHours();
  const hour12 = hours % 12 === 0 ? 12 : hours % 12;
  const year2 = ((d.getFullYear() % 100) + 100) % 100;
  return `${pad2(d.getMonth() + 1)}/${pad2(d.getDate())}/${pad2(year2)} ${pad2(hour12)}:${pad2(d.getMinutes())} ${hours < 12 ? 'AM' : 'PM'}`;
}

export function formatClock(ms: number): string {
  const d = validDate(ms);
  if (d === null) return '—';
  return d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

/** Computed once from absolute values; a waiting row needs no timer. */
export function retryText(retry: RetryDto | null | undefined): string | null {
  if (retry == null) return null;
  if (retry.nextAt !== null && retry.autoAllowed) {
    return `Retrying at ${formatClock(retry.nextAt)} · attempt ${retry.attempt} of ${retry.maxAttempts}`;
  }
  if (!retry.autoAllowed && retry.attempt >= retry.maxAttempts) {
    return `Gave up after ${retry.attempt} attempts`;
  }
  return null;
}
