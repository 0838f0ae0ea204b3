import type { DownloadStatus, DownloadWindowMode } from './schemas.js';
import { trimText } from './text.js';

const pad2 = (n: number): string => String(n).padStart(2, '0');
const pad4 = (n: number): string => String(n).padStart(4, '0');

const HH_MM = /^([01]\d|2[0-3]):([0-5]\d)$/;

function minutesOf(text: string | null): number | null {
  if (text === null) return null;
  const m = HH_MM.exec(text);
  return m === null ? null : Number(m[1]) * 60 + Number(m[2]);
}

/**
 * Whether the daily window is shut at `now`, as far as the interface can
 * tell. Only explains why a queued row waits; an unsure reading never claims
 * a restriction.
 */
export function isWindowClosed(
  mode: DownloadWindowMode,
  start: string | null,
  end: string | null,
  now: number,
): boolean {
  if (mode !== 'window') return false;
  const s = minutesOf(start);
  const e = minutesOf(end);
  if (s === null || e === null || s === e) return false;
  const date = new Date(now);
  if (Number.isNaN(date.getTime())) return false;
  const m = date.getHours() * 60 + date.getMinutes();
  const open = s < e ? s <= m && m < e : m >= s || m < e;
  return !open;
}

export type LocalInputResolution =
  | { ok: true; at: number }
  | { ok: false; reason: 'unparseable' | 'nonexistent' };

const LOCAL_INPUT = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::\d{2})?$/;
const DAY_MS = 86_400_000;

function readsBackAs(at: number, y: number, mo: number, d: number, h: number, mi: number): boolean {
  const t = new Date(at);
  return (
    t.getFullYear() === y && t.getMonth() === mo && t.getDate() === d && t.getHours() === h && t.getMinutes() === mi
  );
}

/**
 * Resolves the schedule field's local date and time to an instant. A wall
 * time the clocks skipped is refused, never moved; a wall time that occurs
 * twice takes the earlier instant.
 */
export function resolveLocalInput(text: string): LocalInputResolution {
  const m = LOCAL_INPUT.exec(trimText(text));
  if (m === null) return { ok: false, reason: 'unparseable' };
  const [y, mo, d, h, mi] = [Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5])];
  const at = new Date(y, mo, d, h, mi, 0, 0).getTime();
  if (Number.isNaN(at)) return { ok: false, reason: 'unparseable' };
  // Rolled-over dates (30 February), years below 100 (taken as 19xx) and
  // skipped wall times all read back differently.
  if (!readsBackAs(at, y, mo, d, h, mi)) return { ok: false, reason: 'nonexistent' };
  // The engine may pick either instant of a repeated hour: try the offsets in
  // force a day before and a day after and keep the earliest that fits.
  let best = at;
  for (const probe of [at - DAY_MS, at + DAY_MS]) {
    const offsetMs = new Date(probe).getTimezoneOffset() * 60_000;
    const wallAsUtc = at - new Date(at).getTimezoneOffset() * 60_000;
    const candidate = wallAsUtc + offsetMs;
    if (candidate < best && readsBackAs(candidate, y, mo, d, h, mi)) best = candidate;
  }
  return { ok: true, at: best };
}

/** The local "YYYY-MM-DDTHH:mm" text that pre-fills the schedule field. */
export function toLocalInput(at: number): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime()) || d.getFullYear() < 0 || d.getFullYear() > 9999) return '';
  return `${pad4(d.getFullYear())}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

function hostTimeZone(): string | null {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  return typeof zone === 'string' && zone !== '' ? zone : null;
}

export function formatScheduledFull(at: number): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return '—';
  const text = new Intl.DateTimeFormat(undefined, { dateStyle: 'long', timeStyle: 'long' }).format(d);
  const zone = hostTimeZone();
  return zone === null ? text : `${text} · ${zone}`;
}

/** "Starts 10/08 23:04": the word keeps it from reading as a completion time. */
export function formatScheduledStart(at: number): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return '—';
  return `Starts ${pad2(d.getMonth() + 1)}/${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

export function isAwaitingSchedule(
  row: { status: DownloadStatus; scheduledStartAt: number | null },
  now: number,
): boolean {
  return row.status === 'queued' && row.scheduledStartAt !== null && row.scheduledStartAt > now;
}
