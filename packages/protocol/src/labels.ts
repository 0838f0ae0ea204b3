import type { DownloadStatus, PresentationKind, QueuePriority, Recovery } from './schemas.js';

export const STATUS_LABELS: Readonly<Record<DownloadStatus, string>> = {
  held: 'Not started',
  queued: 'Queued',
  probing: 'Probing',
  preparing: 'Preparing',
  downloading: 'Downloading',
  pausing: 'Pausing',
  paused: 'Paused',
  retry_wait: 'Retrying',
  verifying: 'Verifying',
  completed: 'Completed',
  failed: 'Failed',
  canceled: 'Canceled',
  interrupted: 'Interrupted',
  needs_authentication: 'Needs sign-in',
  source_changed: 'Source changed',
  disk_full: 'Disk full',
};

export const PRIORITY_LABELS: Readonly<Record<QueuePriority, string>> = {
  high: 'High priority',
  normal: 'Normal priority',
  low: 'Low priority',
};

export type StatusGroup = 'downloading' | 'queued' | 'paused' | 'completed' | 'failed' | 'canceled';
export type StatusFilter = 'all' | StatusGroup;

export const STATUS_GROUPS: readonly StatusFilter[] = [
  'all',
  'downloading',
  'queued',
  'paused',
  'completed',
  'failed',
  'canceled',
];

export const GROUP_LABELS: Readonly<Record<StatusFilter, string>> = {
  all: 'All statuses',
  downloading: 'Downloading',
  queued: 'Queued',
  paused: 'Paused',
  completed: 'Completed',
  failed: 'Failed',
  canceled: 'Canceled',
};

const GROUP_OF: Readonly<Record<DownloadStatus, StatusGroup>> = {
  downloading: 'downloading',
  probing: 'downloading',
  preparing: 'downloading',
  verifying: 'downloading',
  queued: 'queued',
  retry_wait: 'queued',
  held: 'queued',
  paused: 'paused',
  pausing: 'paused',
  interrupted: 'paused',
  disk_full: 'paused',
  completed: 'completed',
  failed: 'failed',
  needs_authentication: 'failed',
  source_changed: 'failed',
  canceled: 'canceled',
};

export function groupOf(status: DownloadStatus): StatusGroup {
  return Object.hasOwn(GROUP_OF, status) ? GROUP_OF[status] : 'failed';
}

export function matchesStatus(status: DownloadStatus, filter: StatusFilter): boolean {
  return filter === 'all' || groupOf(status) === filter;
}

export type KindFilter = 'all' | PresentationKind;

export const FILE_KINDS: readonly KindFilter[] = [
  'all',
  'image',
  'video',
  'audio',
  'document',
  'archive',
  'program',
  'unknown',
];

export const KIND_LABELS: Readonly<Record<KindFilter, string>> = {
  all: 'All types',
  image: 'Images',
  video: 'Video',
  audio: 'Audio',
  document: 'Documents',
  archive: 'Archives',
  program: 'Programs',
  unknown: 'Unknown',
};

export function matchesKind(kind: PresentationKind, filter: KindFilter): boolean {
  return filter === 'all' || kind === filter;
}

export const HISTORY_STATUSES: readonly DownloadStatus[] = ['completed', 'failed', 'canceled'];

export function isHistoryStatus(status: DownloadStatus): boolean {
  return HISTORY_STATUSES.includes(status);
}

export function isRemovable(status: DownloadStatus): boolean {
  return isHistoryStatus(status);
}

export interface AvailableActions {
  pause: boolean;
  start: boolean;
  resume: boolean;
  retry: boolean;
  cancel: boolean;
  open: boolean;
  reveal: boolean;
  remove: boolean;
  schedule: boolean;
}

const NONE: AvailableActions = {
  pause: false,
  start: false,
  resume: false,
  retry: false,
  cancel: false,
  open: false,
  reveal: false,
  remove: false,
  schedule: false,
};

/** In-app retry helps only where the same request may succeed again. */
export function retryAllowedFor(recovery: Recovery | null | undefined): boolean {
  if (recovery == null) return true;
  return recovery.disposition === 'retryAsIs' || recovery.disposition === 'legacyUnclassified';
}

export function availableActions(status: DownloadStatus, recovery?: Recovery | null): AvailableActions {
  switch (status) {
    case 'held':
      return { ...NONE, start: true, cancel: true, schedule: true };
    case 'queued':
      return { ...NONE, cancel: true, schedule: true };
    case 'probing':
    case 'preparing':
    case 'pausing':
    case 'retry_wait':
    case 'verifying':
    case 'needs_authentication':
      return { ...NONE, cancel: true };
    case 'downloading':
      return { ...NONE, pause: true, cancel: true };
    case 'paused':
      return { ...NONE, resume: true, cancel: true };
    case 'interrupted':
    case 'disk_full':
      return { ...NONE, resume: true, retry: true, cancel: true };
    case 'source_changed':
      return { ...NONE, retry: true, cancel: true };
    case 'completed':
      return { ...NONE, open: true, reveal: true, remove: true };
    case 'failed':
      return { ...NONE, retry: retryAllowedFor(recovery), remove: true };
    case 'canceled':
      return { ...NONE, remove: true };
    default:
      return { ...NONE };
  }
}
