import { useState } from 'react';
import { clipboardAvailable } from '@qel/protocol';
import { Button } from '@qel/ui';
import { useCopyToClipboard } from '../lib';

const BUTTON_LABELS = { idle: 'Copy', copied: 'Copied', failed: 'Copy failed' } as const;
const ANNOUNCEMENTS = { idle: '', copied: 'Failure reason copied', failed: 'Could not copy the failure reason' } as const;

/**
 * The readable failure block: the reason as the native side wrote it, kept
 * whole with its line breaks, selectable and scrollable by keyboard, with a
 * Copy button where the page has a clipboard.
 */
export function FailureReason({ reason }: { reason: string }) {
  // Asked once, when the block appears.
  const [canCopy] = useState(clipboardAvailable);
  const { state, copy } = useCopyToClipboard();
  return (
    <section className="details__failure" aria-labelledby="details-failure-label">
      <div className="details__failure-head">
        <h4 id="details-failure-label" className="details__failure-label">
          Failure reason
        </h4>
        {canCopy ? <Button onClick={() => void copy(reason)}>{BUTTON_LABELS[state]}</Button> : null}
      </div>
      {/* A Tab stop, so the keyboard can scroll a long reason. */}
      <p className="details__failure-text" tabIndex={0}>
        {reason}
      </p>
      <span className="ui-visually-hidden" role="status">
        {ANNOUNCEMENTS[state]}
      </span>
    </section>
  );
}
