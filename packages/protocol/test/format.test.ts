import { describe, expect, it } from 'vitest';
import { formatDuration, formatEta, formatSize, formatSpeed, retryText } from '../src/index.js';

describe('formatSize', () => {
  it.each<[number | null, string]>([
    [null, 'N/A'],
    [0, '0 B'],
    [-5, '0 B'],
    [1, '1 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1280, '1.3 KiB'],
    [1331, '1.3 KiB'],
    [10188, '9.9 KiB'],
    [10240, '10 KiB'],
    [10752, '11 KiB'],
    [1048064, '1024 KiB'],
    [1048576, '1.0 MiB'],
    [1572864, '1.5 MiB'],
    [5 * 1024 ** 3, '5.0 GiB'],
    [1024 ** 4, '1.0 TiB'],
    [2048 * 1024 ** 4, '2048 TiB'],
  ])('%s gives %j', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('formatSpeed', () => {
  it.each<[number | null, string | null]>([
    [null, null],
    [0, null],
    [-1, null],
    [512, '512 B/s'],
    [65536, '64 KiB/s'],
    [2097152, '2.0 MiB/s'],
  ])('%s gives %j', (bps, text) => {
    expect(formatSpeed(bps)).toBe(text);
  });
});

describe('formatDuration', () => {
  it.each<[number, string]>([
    [-1, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    [0, '0s'],
    [499, '0s'],
    [500, '1s'],
    [5000, '5s'],
    [59_499, '59s'],
    [59_500, '1m 0s'],
    [200_000, '3m 20s'],
    [3_599_499, '59m 59s'],
    [3_600_000, '1h 0m'],
    [3_840_000, '1h 4m'],
    [90_061_000, '25h 1m'],
  ])('%s ms gives %j', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe('formatEta', () => {
  it.each<[number | null, string | null]>([
    [null, null],
    [-1, null],
    [0, '0s'],
    [45, '45s'],
    [59, '59s'],
    [60, '1m 0s'],
    [200, '3m 20s'],
    [3660, '1h 1m'],
    [3840, '1h 4m'],
  ])('%s s gives %j', (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });
});

describe('retryText', () => {
  const nextAt = Date.UTC(2026, 0, 15, 17, 30, 5);

  it('names the clock time of the next attempt, then the attempt', () => {
    const text = retryText({ attempt: 2, maxAttempts: 5, nextAt, category: 'timeout', autoAllowed: true });
    const clock = new Date(nextAt).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
    expect(text).toBe(`Retrying at ${clock} · attempt 2 of 5`);
  });

  it.each([
    [{ attempt: 5, maxAttempts: 5, nextAt: null, category: null, autoAllowed: false }, 'Gave up after 5 attempts'],
    [{ attempt: 3, maxAttempts: 5, nextAt: null, category: null, autoAllowed: false }, null],
    [{ attempt: 1, maxAttempts: 5, nextAt: null, category: 'network', autoAllowed: true }, null],
    [{ attempt: 5, maxAttempts: 5, nextAt, category: null, autoAllowed: false }, 'Gave up after 5 attempts'],
    [null, null],
  ])('%j gives %j', (retry, text) => {
    expect(retryText(retry)).toBe(text);
  });
});
