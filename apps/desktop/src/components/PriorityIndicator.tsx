import { PRIORITY_LABELS, type QueuePriority } from '@qel/protocol';
import { VisuallyHidden } from '@qel/ui';

const LETTERS: Readonly<Record<QueuePriority, string>> = { high: 'H', normal: 'N', low: 'L' };

export interface PriorityIndicatorProps {
  priority: QueuePriority;
  /** The place in the queue as the native side counted it; never worked out here. */
  rank?: number | null | undefined;
}

/**
 * The bolt and letter of a priority, with "Q#" and the rank when given. The
 * picture is decorative; the hidden text carries the whole meaning.
 */
export function PriorityIndicator({ priority, rank }: PriorityIndicatorProps) {
  const hasRank = rank !== undefined && rank !== null;
  const label = PRIORITY_LABELS[priority];
  return (
    <span className="prio" data-priority={priority}>
      <span className="prio__badge" data-priority={priority} aria-hidden="true">
        <svg className="prio__bolt" viewBox="0 0 16 16" width="10" height="10" fill="currentColor" focusable="false">
          <path d="M9 1 3.5 9.2H7l-.6 5.8L12.5 6.6H9z" />
        </svg>
        {LETTERS[priority]}
      </span>
      {hasRank ? (
        <span className="prio__rank" aria-hidden="true">
          Q#{rank}
        </span>
      ) : null}
      <VisuallyHidden>{hasRank ? `${label}, queue position ${rank}` : label}</VisuallyHidden>
    </span>
  );
}
