import { STATUS_LABELS, type DownloadStatus } from '@qel/protocol';

export interface StatusBadgeProps {
  status: DownloadStatus;
  /** The scheduled start in full, while the row waits for it. */
  scheduledFull?: string | null | undefined;
}

/**
 * A pill with its word; colour is never the only signal. The true status is always on `data-status`.
 * A word wider than its column (a wider fallback font) ends in an ellipsis and is whole in the tooltip.
 */
export function StatusBadge({ status, scheduledFull }: StatusBadgeProps) {
  const scheduled = scheduledFull !== undefined && scheduledFull !== null;
  const label = Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : status;
  return (
    <span
      className="status-badge"
      data-status={status}
      data-scheduled={scheduled ? 'true' : undefined}
      title={scheduled ? `Starts ${scheduledFull}` : label}
    >
      <span className="status-badge__dot" aria-hidden="true" />
      <span className="status-badge__word">{scheduled ? 'Scheduled' : label}</span>
    </span>
  );
}
