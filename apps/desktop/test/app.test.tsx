import { act, cleanup, render } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import { createCommandClient } from '../src/ipc/client';
import { DownloadClientProvider } from '../src/ipc/context';
import { AppearanceProvider } from '../src/theme';
import { FakeBridge, flush } from './support/fakeBridge';
import { installSystemScheme, resetDocumentAppearance } from './support/media';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  resetDocumentAppearance();
});

function mount(bridge: FakeBridge) {
  installSystemScheme(false);
  return render(
    <StrictMode>
      <DownloadClientProvider client={createCommandClient(bridge)}>
        <AppearanceProvider>
          <App />
        </AppearanceProvider>
      </DownloadClientProvider>
    </StrictMode>,
  );
}

describe('the reveal step', () => {
  it('calls frontend_ready once, with the shell already in the document and before any data', () => {
    const bridge = new FakeBridge();
    let shellPresent = false;
    bridge.answer('frontend_ready', () => {
      shellPresent = document.querySelector('.app-shell .cmdbar') !== null;
      return null;
    });
    mount(bridge);
    expect(bridge.callsOf('frontend_ready')).toHaveLength(1);
    expect(shellPresent).toBe(true);
    // The list is still being read when the window is shown.
    expect(bridge.callsOf('list_downloads').every((c) => !c.settled)).toBe(true);
  });

  it('says once on the console that the window could not be revealed, and does not try again', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const bridge = new FakeBridge().answer('frontend_ready', () =>
      Promise.reject({ code: 'show_failed', message: 'the application window could not be shown' }),
    );
    mount(bridge);
    await act(() => flush());
    expect(bridge.callsOf('frontend_ready')).toHaveLength(1);
    const reveal = error.mock.calls.filter(([text]) => text === 'Could not reveal the application window.');
    expect(reveal).toHaveLength(1);
    expect(reveal[0]![1]).toEqual({ code: 'show_failed', message: 'the application window could not be shown' });
  });
});

describe('the start of the interface', () => {
  it('refuses to start without the root element', async () => {
    document.body.innerHTML = '';
    await expect(import('../src/main')).rejects.toThrow('Root element #root was not found in index.html');
  });
});
