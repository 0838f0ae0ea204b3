import { useEffect, useRef, useState } from 'react';
import { clipboardAvailable } from '@qel/protocol';
import { Button } from '@qel/ui';
import { useCopyToClipboard } from '../lib';
import { Dialog } from './Dialog';
import { PRODUCT_URL, SHARE_PAYLOAD } from './product';

interface Routes {
  readonly sheet: boolean;
  readonly clipboard: boolean;
}

// Read once, when the dialog appears: the redraws behind the modal must not
// make the buttons flicker.
function hostRoutes(): Routes {
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  return { sheet: typeof nav?.share === 'function', clipboard: clipboardAvailable() };
}

export function ShareDialog({ onClose }: { onClose: () => void }) {
  const [routes] = useState(hostRoutes);
  const [sheetFailed, setSheetFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const { state: outcome, copy } = useCopyToClipboard();
  const address = useRef<HTMLInputElement>(null);

  // A refused copy puts the remedy in front of the person: the address, selected.
  useEffect(() => {
    if (outcome === 'failed') address.current?.select();
  }, [outcome, attempt]);

  const share = () => {
    navigator.share(SHARE_PAYLOAD).then(
      () => undefined,
      // A dismissal is no error: the button just goes.
      () => setSheetFailed(true),
    );
  };

  const copyLink = () => {
    setAttempt((n) => n + 1);
    void copy(PRODUCT_URL);
  };

  let result = '';
  if (outcome === 'copied') result = 'Link copied to the clipboard.';
  else if (outcome === 'failed') result = 'The link could not be copied. It is selected above.';
  else if (!routes.sheet && !routes.clipboard) {
    result = 'This window offers no clipboard. Select the address above to copy it.';
  }

  return (
    <Dialog
      title="Share Tavrine Download"
      onClose={onClose}
      footer={
        <Button variant="primary" onClick={onClose}>
          Done
        </Button>
      }
    >
      <p className="dl-muted">This shares the product page. It does not share anything from your list.</p>
      <label className="share__label" htmlFor="share-address">
        Address
      </label>
      <input
        ref={address}
        id="share-address"
        className="share__address"
        type="text"
        readOnly
        value={PRODUCT_URL}
        onFocus={(e) => e.currentTarget.select()}
      />
      {(routes.sheet && !sheetFailed) || routes.clipboard ? (
        <div className="share__actions">
          {routes.sheet && !sheetFailed ? <Button onClick={share}>Share…</Button> : null}
          {routes.clipboard ? <Button onClick={copyLink}>Copy link</Button> : null}
        </div>
      ) : null}
      <p className="share__result" role="status">
        {result}
      </p>
    </Dialog>
  );
}
