import { describe, expect, it } from 'vitest';
import {
  DownloadStatusSchema,
  FILE_KINDS,
  GROUP_LABELS,
  KIND_LABELS,
  PRIORITY_LABELS,
  STATUS_GROUPS,
  STATUS_LABELS,
  availableActions,
  groupOf,
  isHistoryStatus,
  isRemovable,
  matchesKind,
  matchesStatus,
  retryAllowedFor,
  type AvailableActions,
  type DownloadStatus,
  type Recovery,
  type RecoveryDisposition,
} from '../src/index.js';

const STATUSES = DownloadStatusSchema.options;

describe('status labels and groups', () => {
  it('give every status a label and exactly one group', () => {
    for (const status of STATUSES) {
      expect(STATUS_LABELS[status], status).toMatch(/\S/);
      const groups = STATUS_GROUPS.filter((g) => g !== 'all' && matchesStatus(status, g));
      expect(groups, status).toHaveLength(1);
      expect(groups[0]).toBe(groupOf(status));
    }
  });

  it.each<[DownloadStatus, string, string]>([
    ['held', 'Not started', 'queued'],
    ['retry_wait', 'Retrying', 'queued'],
    ['verifying', 'Verifying', 'downloading'],
    ['interrupted', 'Interrupted', 'paused'],
    ['disk_full', 'Disk full', 'paused'],
    ['needs_authentication', 'Needs sign-in', 'failed'],
    ['source_changed', 'Source changed', 'failed'],
    ['canceled', 'Canceled', 'canceled'],
  ])('%s reads %j in group %s', (status, label, group) => {
    expect(STATUS_LABELS[status]).toBe(label);
    expect(groupOf(status)).toBe(group);
  });

  it('falls back to "failed" for a status it does not know', () => {
    expect(groupOf('exploded' as DownloadStatus)).toBe('failed');
    expect(groupOf('toString' as DownloadStatus)).toBe('failed');
  });

  it('offers the groups and kinds in order with their words', () => {
    expect(STATUS_GROUPS.map((g) => GROUP_LABELS[g])).toEqual([
      'All statuses',
      'Downloading',
      'Queued',
      'Paused',
      'Completed',
      'Failed',
      'Canceled',
    ]);
    expect(FILE_KINDS.map((k) => KIND_LABELS[k])).toEqual([
      'All types',
      'Images',
      'Video',
      'Audio',
      'Documents',
      'Archives',
      'Programs',
      'Unknown',
    ]);
    expect(PRIORITY_LABELS).toEqual({ high: 'High priority', normal: 'Normal priority', low: 'Low priority' });
  });

  it('matches kinds exactly or all', () => {
    expect(matchesKind('image', 'all')).toBe(true);
    expect(matchesKind('image', 'image')).toBe(true);
    expect(matchesKind('unknown', 'document')).toBe(false);
    expect(matchesStatus('paused', 'all')).toBe(true);
  });

  it('counts only completed, failed and canceled as history', () => {
    expect(STATUSES.filter(isHistoryStatus)).toEqual(['completed', 'failed', 'canceled']);
    expect(STATUSES.filter(isRemovable)).toEqual(['completed', 'failed', 'canceled']);
  });
});

type Flag = keyof AvailableActions;

describe('availableActions', () => {
  const table: [DownloadStatus, Flag[]][] = [
    ['held', ['start', 'cancel', 'schedule']],
    ['queued', ['cancel', 'schedule']],
    ['probing', ['cancel']],
    ['preparing', ['cancel']],
    ['pausing', ['cancel']],
    ['retry_wait', ['cancel']],
    ['verifying', ['cancel']],
    ['needs_authentication', ['cancel']],
    ['downloading', ['pause', 'cancel']],
    ['paused', ['resume', 'cancel']],
    ['interrupted', ['resume', 'retry', 'cancel']],
    ['disk_full', ['resume', 'retry', 'cancel']],
    ['source_changed', ['retry', 'cancel']],
    ['completed', ['open', 'reveal', 'remove']],
    ['failed', ['retry', 'remove']],
    ['canceled', ['remove']],
  ];

  it('covers all sixteen statuses', () => {
    expect(table.map(([s]) => s).sort()).toEqual([...STATUSES].sort());
  });

  it.each(table)('%s offers %j', (status, flags) => {
    const offered = Object.entries(availableActions(status, null))
      .filter(([, on]) => on)
      .map(([flag]) => flag);
    expect(offered.sort()).toEqual([...flags].sort());
  });

  const recovery = (disposition: RecoveryDisposition): Recovery => ({
    failureCause: null,
    disposition,
    safeDetail: null,
    failureRecordedAt: null,
  });

  it.each<[RecoveryDisposition | null, boolean]>([
    [null, true],
    ['retryAsIs', true],
    ['legacyUnclassified', true],
    ['tryAgainFromBrowser', false],
    ['integrityBlocked', false],
    ['userActionRequired', false],
    ['unknown', false],
  ])('a failed row with recovery %s offers retry: %s', (disposition, retry) => {
    const r = disposition === null ? null : recovery(disposition);
    expect(retryAllowedFor(r)).toBe(retry);
    expect(availableActions('failed', r).retry).toBe(retry);
    expect(availableActions('failed', r).remove).toBe(true);
  });

  it('a failed row without any recovery argument offers retry', () => {
    expect(availableActions('failed').retry).toBe(true);
  });
});
