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

/** The parts of a local date and time as typed; months count from 1. */
export interface LocalFields {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
}

export type LocalField = 'month' | 'day' | 'hour' | 'minute';

export type LocalInputResolution =
  | { ok: true; at: number }
  | { ok: false; reason: 'unparseable' }
  /** A part the calendar or the clock does not have (30 February, 24:00): no clock change involved. */
  | { ok: false; reason: 'outOfRange'; field: LocalField; fields: LocalFields }
  /** A wall time that the clocks skip on that date. */
  | { ok: false; reason: 'nonexistent' };

const LOCAL_INPUT = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::\d{2})?$/;
// The date-time field's own reading: a space may stand for the "T", and the
// time is a real 24-hour time.
const FIELD_INPUT = /^(\d{4})-(\d{2})-(\d{2})[T ]([01]\d|2[0-3]):([0-5]\d)$/;
const DAY_MS = 86_400_000;

const isLeapYear = (year: number): boolean => (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;

/** Days in a month (1 to 12) of the Gregorian calendar. */
export function daysInMonth(year: number, month: number): number {
  if (month === 2) return isLeapYear(year) ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/** The first part that lies outside its range, or null when every part exists. */
export function outOfRangeField(fields: LocalFields): LocalField | null {
  if (fields.month < 1 || fields.month > 12) return 'month';
  if (fields.day < 1 || fields.day > daysInMonth(fields.year, fields.month)) return 'day';
  if (fields.hour > 23) return 'hour';
  if (fields.minute > 59) return 'minute';
  return null;
}

/**
 * The date-time field's reading of its own text: the parts when the text is
 * in the field's form and names a real date and time, else null. A date the
 * calendar does not have (30 February) does not read: it is never carried
 * over into the next month.
 */
export function readLocalDateTime(text: string): LocalFields | null {
  const m = FIELD_INPUT.exec(text);
  if (m === null) return null;
  const fields = { year: Number(m[1]), month: Number(m[2]), day: Number(m[3]), hour: Number(m[4]), minute: Number(m[5]) };
  return outOfRangeField(fields) === null ? fields : null;
}

/** The instant of a local wall time as the engine places it; the year is taken as written (0099 is not 1999). */
function localInstant(f: LocalFields): number {
  const t = new Date(0);
  t.setFullYear(f.year, f.month - 1, f.day);
  t.setHours(f.hour, f.minute, 0, 0);
  return t.getTime();
}

function readsBackAs(at: number, f: LocalFields): boolean {
  const t = new Date(at);
  return (
    t.getFullYear() === f.year &&
    t.getMonth() === f.month - 1 &&
    t.getDate() === f.day &&
    t.getHours() === f.hour &&
    t.getMinutes() === f.minute
  );
}

/**
 * Resolves the schedule field's local date and time to an instant. A part
 * out of range is named as such; a wall time the clocks skipped is refused,
 * never moved; a wall time that occurs twice takes the earlier instant.
 */
export function resolveLocalInput(text: string): LocalInputResolution {
  const m = LOCAL_INPUT.exec(trimText(text));
  if (m === null) return { ok: false, reason: 'unparseable' };
  const fields: LocalFields = {
    year: Number(m[1]),
    month: Number(m[2]),
    day: Number(m[3]),
    hour: Number(m[4]),
    minute: Number(m[5]),
  };
  const field = outOfRangeField(fields);
  if (field !== null) return { ok: false, reason: 'outOfRange', field, fields };
  const at = localInstant(fields);
  if (Number.isNaN(at)) return { ok: false, reason: 'unparseable' };
  // Every part exists, so a wall time that reads back differently is one
  // the clocks skipped.
  if (!readsBackAs(at, fields)) return { ok: false, reason: 'nonexistent' };
  // The engine may pick either instant of a repeated hour: try the offsets in
  // force a day before and a day after and keep the earliest that fits.
  let best = at;
  for (const probe of [at - DAY_MS, at + DAY_MS]) {
    const offsetMs = new Date(probe).getTimezoneOffset() * 60_000;
    const wallAsUtc = at - new Date(at).getTimezoneOffset() * 60_000;
    const candidate = wallAsUtc + offsetMs;
    if (candidate < best && readsBackAs(candidate, fields)) best = candidate;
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
