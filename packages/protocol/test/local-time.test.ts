// Local-time rules, read in a zone with daylight saving. The project config
// sets TZ for the worker; setting it here too keeps the file right when run
// on its own, and the guard below fails loudly if neither took effect.
process.env.TZ = 'America/New_York';

import { beforeAll, describe, expect, it } from 'vitest';
import {
  formatDate,
  formatScheduledFull,
  formatScheduledStart,
  formatTimestampCompact,
  isAwaitingSchedule,
  daysInMonth,
  isWindowClosed,
  readLocalDateTime,
  resolveLocalInput,
  toLocalInput,
  type DownloadWindowMode,
  type LocalField,
  type LocalInputResolution,
} from '../src/index.js';

const utc = (y: number, mo: number, d: number, h: number, mi: number, s = 0) => Date.UTC(y, mo - 1, d, h, mi, s);
const local = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo - 1, d, h, mi).getTime();
const outOfRange = (field: LocalField, year: number, month: number, day: number, hour: number, minute: number) =>
  ({ ok: false, reason: 'outOfRange', field, fields: { year, month, day, hour, minute } }) as const;

beforeAll(() => {
  expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe('America/New_York');
  expect(new Date(utc(2026, 1, 15, 12, 0)).getTimezoneOffset()).toBe(300);
  expect(new Date(utc(2026, 7, 15, 12, 0)).getTimezoneOffset()).toBe(240);
});

describe('resolveLocalInput', () => {
  it.each<[string, LocalInputResolution]>([
    // Clocks go forward on 8 March 2026 at 02:00: that hour does not exist.
    ['2026-03-08T02:30', { ok: false, reason: 'nonexistent' }],
    ['2026-03-08T02:00', { ok: false, reason: 'nonexistent' }],
    ['2026-03-08T02:59', { ok: false, reason: 'nonexistent' }],
    ['2026-03-08T01:59', { ok: true, at: utc(2026, 3, 8, 6, 59) }],
    ['2026-03-08T03:00', { ok: true, at: utc(2026, 3, 8, 7, 0) }],
    // Clocks go back on 1 November 2026 at 02:00: 01:00 to 01:59 happen twice.
    ['2026-11-01T01:30', { ok: true, at: utc(2026, 11, 1, 5, 30) }],
    ['2026-11-01T01:00', { ok: true, at: utc(2026, 11, 1, 5, 0) }],
    ['2026-11-01T01:59', { ok: true, at: utc(2026, 11, 1, 5, 59) }],
    ['2026-11-01T00:59', { ok: true, at: utc(2026, 11, 1, 4, 59) }],
    ['2026-11-01T02:00', { ok: true, at: utc(2026, 11, 1, 7, 0) }],
    // Ordinary times; seconds are dropped.
    ['2026-07-04T12:00', { ok: true, at: utc(2026, 7, 4, 16, 0) }],
    ['  2026-07-04T12:00:45\n', { ok: true, at: utc(2026, 7, 4, 16, 0) }],
    ['2026-01-15T23:59', { ok: true, at: utc(2026, 1, 16, 4, 59) }],
    // Parts the calendar or the clock does not have: named, never read as a
    // clock change, never carried over into the next month or day.
    ['2026-02-30T10:00', outOfRange('day', 2026, 2, 30, 10, 0)],
    ['2026-02-29T10:00', outOfRange('day', 2026, 2, 29, 10, 0)],
    ['2100-02-29T10:00', outOfRange('day', 2100, 2, 29, 10, 0)],
    ['2026-04-31T10:00', outOfRange('day', 2026, 4, 31, 10, 0)],
    ['2026-05-00T10:00', outOfRange('day', 2026, 5, 0, 10, 0)],
    ['2026-13-01T10:00', outOfRange('month', 2026, 13, 1, 10, 0)],
    ['2026-00-10T10:00', outOfRange('month', 2026, 0, 10, 10, 0)],
    ['2026-01-01T24:00', outOfRange('hour', 2026, 1, 1, 24, 0)],
    ['2026-01-01T10:60', outOfRange('minute', 2026, 1, 1, 10, 60)],
    // Leap days that exist.
    ['2028-02-29T10:00', { ok: true, at: utc(2028, 2, 29, 15, 0) }],
    ['2000-02-29T10:00', { ok: true, at: utc(2000, 2, 29, 15, 0) }],
    // Not the field's form.
    ['tomorrow', { ok: false, reason: 'unparseable' }],
    ['', { ok: false, reason: 'unparseable' }],
    ['2026-7-4T12:00', { ok: false, reason: 'unparseable' }],
    ['2026-07-04 12:00', { ok: false, reason: 'unparseable' }],
    ['2026-07-04T12:00Z', { ok: false, reason: 'unparseable' }],
    ['2026-07-04T12:00:4', { ok: false, reason: 'unparseable' }],
    ['2026-07-04T12:00:45.123', { ok: false, reason: 'unparseable' }],
    ['+02026-07-04T12:00', { ok: false, reason: 'unparseable' }],
  ])('%j resolves to %j', (text, expected) => {
    expect(resolveLocalInput(text)).toEqual(expected);
  });

  it('takes a year below 100 as written, not as 19xx', () => {
    const resolved = resolveLocalInput('0099-06-01T10:00');
    expect(resolved.ok).toBe(true);
    if (resolved.ok) {
      expect(new Date(resolved.at).getFullYear()).toBe(99);
      expect(toLocalInput(resolved.at)).toBe('0099-06-01T10:00');
    }
  });

  it('round-trips with toLocalInput', () => {
    for (const text of ['2026-11-01T01:30', '2026-03-08T03:00', '2026-12-31T23:59', '1970-01-01T00:00']) {
      const resolved = resolveLocalInput(text);
      expect(resolved.ok, text).toBe(true);
      if (resolved.ok) expect(toLocalInput(resolved.at)).toBe(text);
    }
  });
});

describe('readLocalDateTime', () => {
  it.each<[string, ReturnType<typeof readLocalDateTime>]>([
    ['2026-10-08T23:04', { year: 2026, month: 10, day: 8, hour: 23, minute: 4 }],
    ['2026-10-08 23:04', { year: 2026, month: 10, day: 8, hour: 23, minute: 4 }],
    ['2028-02-29 00:00', { year: 2028, month: 2, day: 29, hour: 0, minute: 0 }],
    // A date the calendar does not have is refused, never carried over.
    ['2026-02-30 10:00', null],
    ['2026-02-31T10:00', null],
    ['2026-13-01T10:00', null],
    ['2026-10-32T10:00', null],
    ['2026-10-08T24:00', null],
    ['2026-10-08T10:60', null],
    // Half typed, or not the field's form.
    ['2026-10-0', null],
    ['2026-10-08T23:0', null],
    [' 2026-10-08T23:04', null],
    ['2026-10-08T23:04:00', null],
    ['', null],
  ])('%j reads as %j', (text, expected) => {
    expect(readLocalDateTime(text)).toEqual(expected);
  });

  it('counts the days of every month, leap years included', () => {
    expect([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12].map((m) => daysInMonth(2026, m))).toEqual([
      31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,
    ]);
    expect([2024, 2000, 1900, 2100].map((y) => daysInMonth(y, 2))).toEqual([29, 29, 28, 28]);
  });
});

describe('toLocalInput', () => {
  it.each<[number, string]>([
    [utc(2026, 11, 1, 5, 30), '2026-11-01T01:30'],
    [utc(2026, 11, 1, 6, 30), '2026-11-01T01:30'],
    [utc(2026, 3, 8, 7, 0, 59), '2026-03-08T03:00'],
    [Number.NaN, ''],
    [8.64e15 + 1, ''],
  ])('%s gives %j', (at, text) => {
    expect(toLocalInput(at)).toBe(text);
  });
});

describe('date texts', () => {
  it.each<[number, string, string]>([
    [utc(2026, 9, 3, 7, 8), '03/09/2026 03:08', '09/03/26 03:08 AM'],
    [utc(2026, 8, 11, 2, 40), '10/08/2026 22:40', '08/10/26 10:40 PM'],
    [local(2026, 1, 1, 0, 5), '01/01/2026 00:05', '01/01/26 12:05 AM'],
    [local(2026, 1, 1, 12, 0), '01/01/2026 12:00', '01/01/26 12:00 PM'],
    [Number.NaN, '—', '—'],
  ])('%s: formatDate %j, formatTimestampCompact %j', (at, date, compact) => {
    expect(formatDate(at)).toBe(date);
    expect(formatTimestampCompact(at)).toBe(compact);
  });

  it('formats a schedule start without a year', () => {
    expect(formatScheduledStart(utc(2026, 10, 9, 3, 4))).toBe('Starts 10/08 23:04');
    expect(formatScheduledStart(local(2027, 1, 2, 7, 5))).toBe('Starts 01/02 07:05');
    expect(formatScheduledStart(local(2027, 1, 2, 7, 5))).not.toMatch(/2027|27\b/);
    expect(formatScheduledStart(Number.NaN)).toBe('—');
  });

  it('ends the full schedule text with the host zone', () => {
    expect(formatScheduledFull(utc(2026, 7, 4, 16, 0))).toMatch(/ · America\/New_York$/);
    expect(formatScheduledFull(Number.NaN)).toBe('—');
  });
});

describe('isWindowClosed', () => {
  const at = (h: number, m: number) => local(2026, 1, 15, h, m);
  it.each<[DownloadWindowMode, string | null, string | null, number, boolean]>([
    ['window', '22:00', '06:00', at(23, 30), false],
    ['window', '22:00', '06:00', at(5, 59), false],
    ['window', '22:00', '06:00', at(6, 0), true],
    ['window', '22:00', '06:00', at(21, 59), true],
    ['window', '22:00', '06:00', at(22, 0), false],
    ['window', '09:00', '17:00', at(8, 59), true],
    ['window', '09:00', '17:00', at(9, 0), false],
    ['window', '09:00', '17:00', at(17, 0), true],
    ['window', '10:00', '10:00', at(3, 0), false],
    ['window', '24:00', '06:00', at(12, 0), false],
    ['window', '9:00', '17:00', at(20, 0), false],
    ['window', '09:00', '17:60', at(20, 0), false],
    ['window', null, '06:00', at(12, 0), false],
    ['off', '09:00', '17:00', at(20, 0), false],
    ['window', '09:00', '17:00', Number.NaN, false],
  ])('%s %s–%s', (mode, start, end, now, closed) => {
    expect(isWindowClosed(mode, start, end, now)).toBe(closed);
  });
});

describe('isAwaitingSchedule', () => {
  const now = utc(2026, 5, 1, 12, 0);
  it.each([
    ['queued', now + 60_000, true],
    ['queued', now, false],
    ['queued', now - 1, false],
    ['queued', null, false],
    ['held', now + 60_000, false],
    ['downloading', now + 60_000, false],
  ] as const)('%s starting at %s waits: %s', (status, scheduledStartAt, waits) => {
    expect(isAwaitingSchedule({ status, scheduledStartAt }, now)).toBe(waits);
  });
});
