import { describe, expect, it } from 'vitest';
import type { DownloadStatus } from '@qel/protocol';
import {
  errorLine,
  parallelCount,
  percentOf,
  progressCell,
  showsPriority,
  sizeCell,
  speedCell,
  whenCell,
} from '../../src/components/rowCells';
import { viewOf, type DownloadView } from '../../src/state';
import { download } from '../support/records';

const NOW = Date.UTC(2026, 7, 10, 14, 0);
const HOUR = 3_600_000;

function row(change: Partial<DownloadView> = {}): DownloadView {
  return { ...viewOf(download({ recovery: null, retry: null, lastError: null, scheduledStartAt: null })), ...change };
}

describe('the percentage', () => {
  it.each([
    [500, 1000, 50],
    [0, 1000, 0],
    [5, 1000, 1], // 0.5 rounds up
    [4, 1000, 0],
    [1500, 1000, 100], // more bytes than expected
    [10, null, null],
    [10, 0, null],
  ])('%d of %s is %s', (downloaded, expected, pct) => {
    expect(percentOf(downloaded, expected)).toBe(pct);
  });
});

describe('the Progress cell by status', () => {
  const muted = (text: string) => ({ kind: 'muted', text });
  it.each<[DownloadStatus, object]>([
    ['held', muted('25%')],
    ['probing', muted('25%')],
    ['preparing', muted('25%')],
    ['pausing', muted('25%')],
    ['paused', muted('25%')],
    ['verifying', muted('25%')],
    ['canceled', muted('25%')],
    ['needs_authentication', muted('25%')],
    ['source_changed', muted('25%')],
    ['disk_full', muted('25%')],
    ['completed', { kind: 'complete' }],
  ])('%s shows %j', (status, cell) => {
    expect(progressCell(row({ status, downloadedBytes: 250, expectedSize: 1000 }), NOW, false)).toEqual(cell);
  });

  it('shows a dash for a running-state row of unknown size', () => {
    expect(progressCell(row({ status: 'paused', downloadedBytes: 250, expectedSize: null }), NOW, false)).toEqual(
      muted('—'),
    );
  });

  it('draws the bar while downloading: its percentage, or the bytes when the size is unknown', () => {
    expect(progressCell(row({ status: 'downloading', downloadedBytes: 500, expectedSize: 1000 }), NOW, false)).toEqual({
      kind: 'bar',
      pct: 50,
      beside: '50%',
    });
    expect(progressCell(row({ status: 'downloading', downloadedBytes: 0, expectedSize: null }), NOW, false)).toEqual({
      kind: 'bar',
      pct: null,
      beside: '0 B',
    });
    expect(progressCell(row({ status: 'downloading', downloadedBytes: 2000, expectedSize: 1000 }), NOW, false)).toMatchObject({
      pct: 100,
    });
  });

  it('tries the three waiting sentences of a queued row in order: own schedule, shut window, slot', () => {
    const later = row({ status: 'queued', scheduledStartAt: NOW + HOUR });
    const past = row({ status: 'queued', scheduledStartAt: NOW - HOUR });
    const plain = row({ status: 'queued' });
    expect(progressCell(later, NOW, true)).toEqual(muted('—'));
    expect(whenCell(later, NOW).text).toMatch(/^Starts \d\d\/\d\d \d\d:\d\d$/);
    expect(whenCell(later, NOW).title).toMatch(/^Starts /);
    for (const waiting of [past, plain]) {
      expect(progressCell(waiting, NOW, true)).toEqual({
        kind: 'muted',
        text: 'Waiting for window',
        title: 'New downloads start inside the download window',
      });
      expect(progressCell(waiting, NOW, false)).toEqual({
        kind: 'muted',
        text: 'Waiting for a slot',
        title: 'Waiting for an available download slot',
      });
      expect(whenCell(waiting, NOW)).toEqual({ text: '—' });
    }
  });

  it('gives a waiting retry its retry line, or "Waiting to retry", with the last error as tooltip', () => {
    const retry = { attempt: 2, maxAttempts: 5, nextAt: NOW + 60_000, category: 'network', autoAllowed: true };
    const cell = progressCell(row({ status: 'retry_wait', retry, lastError: 'connection reset' }), NOW, false);
    expect(cell).toMatchObject({ kind: 'muted', title: 'connection reset' });
    expect((cell as { text: string }).text).toMatch(/^Retrying at .+ · attempt 2 of 5$/);
    expect(progressCell(row({ status: 'retry_wait' }), NOW, false)).toEqual({
      kind: 'muted',
      text: 'Waiting to retry',
      title: undefined,
    });
  });
});

describe('the error line of failed and interrupted rows', () => {
  const gaveUp = { attempt: 5, maxAttempts: 5, nextAt: null, category: 'network', autoAllowed: false };
  const recovery = (disposition: 'tryAgainFromBrowser' | 'retryAsIs') => ({
    failureCause: 'networkOrTransport' as const,
    disposition,
    safeDetail: null,
    failureRecordedAt: NOW,
  });
  it.each([
    ['the reason and the hint', { lastError: 'the server took too long to respond', recovery: recovery('tryAgainFromBrowser') }, 'the server took too long to respond · Try again from your browser'],
    ['the reason and a retry cycle that gave up', { lastError: 'reset', retry: gaveUp, recovery: recovery('retryAsIs') }, 'reset · Gave up after 5 attempts'],
    ['the hint before the retry text', { lastError: 'reset', retry: gaveUp, recovery: recovery('tryAgainFromBrowser') }, 'reset · Try again from your browser'],
    ['a stand-in for no reason', {}, 'Download failed'],
    ['a stand-in for an empty reason', { lastError: '' }, 'Download failed'],
  ])('reads %s', (_, change, text) => {
    const line = errorLine(row(change as Partial<DownloadView>));
    expect(line.text).toBe(text);
    expect(line.title).toBe(text.split(' · ')[0]);
    expect(progressCell(row({ status: 'interrupted', ...(change as Partial<DownloadView>) }), NOW, false)).toMatchObject({ kind: 'error', text });
  });
});

describe('the other cells', () => {
  it.each([
    [1536, '1.5 KiB', undefined],
    [10240, '10 KiB', undefined],
    [512, '512 B', undefined],
    [0, '0 B', undefined],
    [null, 'N/A', 'Unknown size'],
  ])('size %s reads %s', (bytes, text, title) => {
    expect(sizeCell(bytes)).toEqual(title === undefined ? { text } : { text, title });
  });

  it('shows a speed only while downloading and above 0', () => {
    expect(speedCell({ status: 'downloading', speedBps: 1.5 * 1024 * 1024 })).toBe('1.5 MiB/s');
    expect(speedCell({ status: 'downloading', speedBps: 0 })).toBe('—');
    expect(speedCell({ status: 'downloading', speedBps: null })).toBe('—');
    expect(speedCell({ status: 'paused', speedBps: 4096 })).toBe('—');
  });

  it.each([
    ['downloading', 'adaptive', 4, 4],
    ['downloading', 'fixed', 2, 2],
    ['downloading', 'adaptive', 0, null],
    ['downloading', 'none', 4, null],
    ['paused', 'adaptive', 4, null],
  ] as const)('a %s row in mode %s with %d segments shows %s', (status, segmentationMode, activeSegmentCount, shown) => {
    expect(parallelCount({ status, segmentationMode, activeSegmentCount })).toBe(shown);
  });

  it('puts the time left, a dash, or the last change in the last column', () => {
    expect(whenCell(row({ status: 'downloading', etaSeconds: 200 }), NOW)).toEqual({ text: '3m 20s left' });
    expect(whenCell(row({ status: 'downloading', etaSeconds: null }), NOW)).toEqual({ text: '—' });
    expect(whenCell(row({ status: 'held' }), NOW)).toEqual({ text: '—' });
    expect(whenCell(row({ status: 'completed', updatedAt: NOW }), NOW).text).toMatch(/^\d\d\/\d\d\/\d\d \d\d:\d\d [AP]M$/);
  });

  it('shows priority and rank only for rows that hold or wait for a place', () => {
    const shown = (['held', 'queued', 'retry_wait', 'downloading', 'completed', 'paused'] as const).filter(showsPriority);
    expect(shown).toEqual(['held', 'queued', 'retry_wait']);
  });
});
