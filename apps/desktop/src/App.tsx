import { useLayoutEffect, useRef } from 'react';
import { AppShell } from './components/AppShell';
import { useDownloadClient, type DownloadClient } from './ipc';

/**
 * Lets the native side show the window as soon as the whole shell is in the
 * document, before that frame is painted: the first-paint script has set the
 * theme and the style sheet is in place, so no blank or wrong-coloured frame
 * can show. It waits for no data, and uses no animation frame (a hidden
 * window need not run those). Once per mounted App.
 */
export function useRevealOnReady(client: DownloadClient): void {
  const signalled = useRef(false);
  useLayoutEffect(() => {
    // Absorbs the strict wrapper's second run; the command is idempotent anyway.
    if (signalled.current) return;
    signalled.current = true;
    // Not retried: either the window is visible already or it cannot be shown.
    client.signalFrontendReady().catch((error: unknown) => {
      console.error('Could not reveal the application window.', error);
    });
  }, [client]);
}

export function App() {
  const client = useDownloadClient();
  useRevealOnReady(client);
  return <AppShell client={client} />;
}
