import { STATUS_LABELS, type DownloadStatus } from '@qel/protocol';
import { Button } from '@qel/ui';
import { Dialog } from './Dialog';

export interface RemovalRow {
  id: string;
  status: DownloadStatus;
}

export interface RemoveSelectedConfirmProps {
  rows: readonly RemovalRow[];
  removing: boolean;
  /** The native message of the last refused attempt from this dialog. */
  error: string | null;
  onConfirm: () => void;
  onClose: () => void;
}

/** One line per status, ordered by the status names, so one set of rows always reads the same way. */
export function statusBreakdown(rows: readonly RemovalRow[]): { status: DownloadStatus; label: string; count: number }[] {
  const counts = new Map<DownloadStatus, number>();
  for (const row of rows) counts.set(row.status, (counts.get(row.status) ?? 0) + 1);
  return [...counts.entries()]
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([status, count]) => ({
      status,
      label: Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : status,
      count,
    }));
}

export function RemoveSelectedConfirm({ rows, removing, error, onConfirm, onClose }: RemoveSelectedConfirmProps) {
  const count = rows.length;
  const breakdown = statusBreakdown(rows);
  return (
    <Dialog
      title="Remove from Tavrine Download"
      onClose={onClose}
      footer={
        <>
          <Button disabled={removing} onClick={onClose}>
            Keep them
          </Button>
          <Button loading={removing} onClick={onConfirm}>
            {count === 1 ? 'Remove' : `Remove ${count} downloads`}
          </Button>
        </>
      }
    >
      <p className="confirm__text">
        {count === 1 ? 'Remove this download from Tavrine Download?' : `Remove ${count} downloads from Tavrine Download?`}
      </p>
      {breakdown.length > 1 ? (
        <ul className="confirm__breakdown">
          {breakdown.map((line) => (
            <li key={line.status}>
              {line.label}: {line.count}
            </li>
          ))}
        </ul>
      ) : null}
      <p className="confirm__text">
        This removes them from the list only. <strong>Downloaded files stay on disk</strong>, and any partly downloaded
        files are left alone too.
      </p>
      {error !== null ? (
        <p className="confirm__error" role="alert">
          {error}
        </p>
      ) : null}
    </Dialog>
  );
}
