import { useLayoutEffect, useRef, useState } from 'react';
import { Button } from '@qel/ui';
import type { DownloadClient } from '../ipc';
import { useInstalledVersion } from '../state';
import { Dialog } from './Dialog';
import { PRODUCT_ADDRESS } from './product';

export interface AboutDialogProps {
  client: DownloadClient;
  onClose: () => void;
}

export function AboutDialog({ client, onClose }: AboutDialogProps) {
  const version = useInstalledVersion(client);
  const [notices, setNotices] = useState<string | null>(null);
  const asking = useRef(false);
  const noticesRef = useRef<HTMLPreElement>(null);
  const hadFocus = useRef(false);

  const askForNotices = () => {
    if (asking.current) return;
    asking.current = true;
    hadFocus.current = true;
    client.thirdPartyNotices().then(
      (text) => setNotices(text),
      // The button stays for another try.
      () => undefined,
    ).finally(() => {
      asking.current = false;
    });
  };

  // The text takes the place of the focused button: the focus goes with it.
  useLayoutEffect(() => {
    if (notices !== null && hadFocus.current && document.activeElement === document.body) {
      noticesRef.current?.focus();
    }
  }, [notices]);

  return (
    <Dialog
      title="About Tavrine Download"
      onClose={onClose}
      footer={
        <Button variant="primary" onClick={onClose}>
          Done
        </Button>
      }
    >
      <p className="about__lead">Tavrine Download is a download manager for Windows, Linux and macOS.</p>
      <dl className="about__facts">
        <dt>Version</dt>
        <dd>{version ? version : '—'}</dd>
        <dt>Website</dt>
        <dd>{PRODUCT_ADDRESS}</dd>
      </dl>
      {notices === null ? (
        <button type="button" className="about__notices-link" onClick={askForNotices}>
          Open source notices
        </button>
      ) : (
        // Plain text, never markup: the document cannot put elements into the window.
        <pre ref={noticesRef} className="about__notices" tabIndex={0} aria-label="Open source notices">
          {notices}
        </pre>
      )}
    </Dialog>
  );
}
