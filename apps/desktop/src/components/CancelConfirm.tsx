import { Button } from '@qel/ui';
import { Dialog } from './Dialog';

export interface CancelConfirmProps {
  /** Sends the cancel; the dialog closes at once, without waiting for it. */
  onConfirm: () => void;
  onClose: () => void;
}

/** Asked before a cancel throws away saved bytes. */
export function CancelConfirm({ onConfirm, onClose }: CancelConfirmProps) {
  return (
    <Dialog
      title="Cancel download?"
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>Keep downloading</Button>
          <Button
            variant="primary"
            onClick={() => {
              onConfirm();
              onClose();
            }}
          >
            Cancel &amp; discard partial
          </Button>
        </>
      }
    >
      <p className="confirm__text">
        Canceling <strong>discards the partial download</strong> that has been saved so far. The already-downloaded
        bytes will be deleted and cannot be resumed. This does not affect any completed file.
      </p>
    </Dialog>
  );
}
