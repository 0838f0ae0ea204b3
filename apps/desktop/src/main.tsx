import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/index.css';
import { App } from './App';
import { commandClient, DownloadClientProvider } from './ipc';
import { AppearanceProvider } from './theme';

type Bridge = { invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> };

const root = document.getElementById('root');
if (!root) throw new Error('Root element #root was not found in index.html');
createRoot(root).render(
  <StrictMode>
    <DownloadClientProvider client={commandClient}>
      <AppearanceProvider>
        <App />
      </AppearanceProvider>
    </DownloadClientProvider>
  </StrictMode>,
);

// The window stays hidden until the page reports that it is in place.
const bridge = (window as unknown as { __TAVRINE__?: Bridge }).__TAVRINE__;
bridge?.invoke('frontend_ready').catch((error: unknown) => {
  console.error('Could not reveal the application window.', error);
});
