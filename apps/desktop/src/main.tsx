import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/index.css';
import { App } from './App';
import { commandClient, DownloadClientProvider } from './ipc';
import { AppearanceProvider } from './theme';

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
