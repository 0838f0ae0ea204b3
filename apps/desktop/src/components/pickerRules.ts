// The time and date-time fields' own rules: typing normalisation, how a
// field reads its text, the calendar grid and what a pick reports. Pure: the
// local time zone is the only outside input.
import { readLocalDateTime, resolveLocalInput, type LocalFields } from '@qel/protocol';

export const HOURS: readonly string[] = Array.from({ length: 24 }, (_, i) => pad2(i));
export const MINUTES: readonly string[] = Array.from({ length: 60 }, (_, i) => pad2(i));
export const WEEKDAYS: readonly string[] = ['Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa', 'Su'];
export const MONTH_NAMES: readonly string[] = [
  'January',
  'February',
  'March',
  'April',
  'May',
  'June',
  'July',
  'August',
  'September',
  'October',
  'November',
  'December',
];
export const TIME_LENGTH = 5;
export const DATE_TIME_LENGTH = 16;

export function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

function pad4(n: number): string {
  return String(n).padStart(4, '0');
}

/** A calendar date; months count from 1. */
export interface CalendarDate {
  year: number;
  month: number;
  day: number;
}

/** The first day of the month a calendar shows. */
export interface MonthShown {
  year: number;
  month: number;
}

const TIME = /^([01]\d|2[0-3]):([0-5]\d)$/;
// A date and a time in the field's form whatever their values: the text is
// finished typing, so an impossible one is worth marking.
const COMPLETE_DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})$/;

/** What the time box keeps of a keystroke: digits only, the colon put in by position. */
export function normalizeTimeTyping(typed: string): string {
  const digits = typed.replace(/\D/g, '').slice(0, 4);
  if (digits.length <= 2) return digits.length === 2 && typed.endsWith(':') ? `${digits}:` : digits;
  return `${digits.slice(0, 2)}:${digits.slice(2)}`;
}

export function readTime(value: string): { hour: number; minute: number } | null {
  const m = TIME.exec(value);
  return m === null ? null : { hour: Number(m[1]), minute: Number(m[2]) };
}

/** The box shows the first "T" as a space. */
export function shownDateTime(value: string): string {
  return value.replace('T', ' ');
}

/** A typed text as the field reports it: its first space becomes the "T". */
export function typedDateTime(typed: string): string {
  return typed.replace(' ', 'T');
}

export function readDateTime(value: string): LocalFields | null {
  return readLocalDateTime(value);
}

/**
 * Whether the box holds a finished date and time that cannot be scheduled:
 * a part the calendar or the clock does not have, or a wall time the clocks
 * skip. Half-typed text is not marked.
 */
export function isImpossibleDateTime(value: string): boolean {
  if (!COMPLETE_DATE_TIME.test(value)) return false;
  return !resolveLocalInput(typedDateTime(value)).ok;
}

/** The month a value names, or null; 30 February does not read, but February is still the month meant. */
export function monthOfValue(value: string): MonthShown | null {
  const read = readDateTime(value);
  if (read) return { year: read.year, month: read.month };
  const m = COMPLETE_DATE_TIME.exec(value);
  if (m !== null) {
    const month = Number(m[2]);
    if (month >= 1 && month <= 12) return { year: Number(m[1]), month };
  }
  return null;
}

/** The month a date-time field shows when it appears. */
export function initialMonth(value: string, today: CalendarDate): MonthShown {
  return monthOfValue(value) ?? { year: today.year, month: today.month };
}

export function shiftMonth(shown: MonthShown, by: 1 | -1): MonthShown {
  const index = shown.year * 12 + (shown.month - 1) + by;
  return { year: Math.floor(index / 12), month: (index % 12) + 1 };
}

// Calendar arithmetic on UTC days, so no clock change can move a date.
function utcDay(year: number, month: number, day: number): Date {
  const t = new Date(0);
  t.setUTCFullYear(year, month - 1, day);
  return t;
}

/** The 42 dates of a six-week grid, from the Monday on or before the first of the month. */
export function calendarDays(shown: MonthShown): CalendarDate[] {
  const first = utcDay(shown.year, shown.month, 1);
  const sinceMonday = (first.getUTCDay() + 6) % 7;
  const start = first.getTime() - sinceMonday * 86_400_000;
  return Array.from({ length: 42 }, (_, i) => {
    const d = new Date(start + i * 86_400_000);
    return { year: d.getUTCFullYear(), month: d.getUTCMonth() + 1, day: d.getUTCDate() };
  });
}

export function dateLabel(date: CalendarDate): string {
  return `${pad4(date.year)}-${pad2(date.month)}-${pad2(date.day)}`;
}

export function sameDate(a: CalendarDate | null, b: CalendarDate | null): boolean {
  return a !== null && b !== null && a.year === b.year && a.month === b.month && a.day === b.day;
}

export function todayOf(now: Date): CalendarDate {
  return { year: now.getFullYear(), month: now.getMonth() + 1, day: now.getDate() };
}

export function dateTimeValue(date: CalendarDate, hour: string, minute: string): string {
  return `${dateLabel(date)}T${hour}:${minute}`;
}

/** Where a column scrolls to so that its chosen cell sits near the middle. */
export function centredScrollTop(cellTop: number, visibleHeight: number): number {
  return cellTop - visibleHeight / 2 + 14;
}

/**
 * The wall times of one local date that the clocks skip, as the set of
 * "HH:MM" texts; empty on a day without a forward change (nearly every day,
 * found from two offsets without trying each minute).
 */
export function skippedTimes(date: CalendarDate): ReadonlySet<string> {
  const skipped = new Set<string>();
  const at = (h: number) => {
    const t = new Date(0);
    t.setFullYear(date.year, date.month - 1, date.day);
    t.setHours(h, 0, 0, 0);
    return t.getTime();
  };
  // From the hour before the day to the hour after it, so a change at
  // midnight counts too.
  const midnight = at(0);
  const before = new Date(midnight - 3_600_000).getTimezoneOffset();
  const after = new Date(midnight + 25 * 3_600_000).getTimezoneOffset();
  if (before === after) return skipped;
  const day = dateLabel(date);
  for (const hour of HOURS) {
    for (const minute of MINUTES) {
      const r = resolveLocalInput(`${day}T${hour}:${minute}`);
      if (!r.ok && r.reason === 'nonexistent') skipped.add(`${hour}:${minute}`);
    }
  }
  return skipped;
}
