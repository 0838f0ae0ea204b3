import { act, renderHook } from '@testing-library/react';
import { StrictMode, type ReactNode } from 'react';
import { describe, expect, it } from 'vitest';
import { createCommandClient } from '../src/ipc/client.js';
import { useInstalledVersion, useInstallNotice, useUpdate } from '../src/state/hooks.js';
import { FakeBridge, flush } from './support/fakeBridge.js';

const strict = ({ children }: { children: ReactNode }) => <StrictMode>{children}</StrictMode>;
const AVAILABLE = { state: 'available', version: '1.1.0' };

/** `'hold'` leaves the first read waiting for the test. */
async function mountUpdate(notice: unknown = { state: 'none' }) {
  const bridge = new FakeBridge();
  if (notice !== 'hold') bridge.answer('update_notice', notice);
  const client = createCommandClient(bridge);
  const view = renderHook(() => useUpdate(client), { wrapper: strict });
  await act(flush);
  return { bridge, view, state: () => view.result.current };
}

describe('update holder', () => {
  it('adopts the first read, then every checked notice, and drops one that fails its check', async () => {
    const { bridge, state } = await mountUpdate(AVAILABLE);
    expect(state().notice).toEqual(AVAILABLE);
    expect(bridge.callsOf('update_notice')).toHaveLength(1);
    expect(bridge.listenerCount('update:notice')).toBe(1);
    await act(async () => bridge.emit('update:notice', { state: 'available', version: '1.2.0', extra: 1 }));
    expect(state().notice).toEqual({ state: 'available', version: '1.2.0' });
    await act(async () => bridge.emit('update:notice', { state: 'available' }));
    expect(state().notice).toEqual({ state: 'available', version: '1.2.0' });
  });

  it('offers nothing when the notice could not be read, and keeps a newer event over a late read', async () => {
    const failed = await mountUpdate('hold');
    await act(async () => {
      failed.bridge.next('update_notice').reject('refused');
      await flush();
    });
    expect(failed.state().notice).toEqual({ state: 'none' });

    const late = await mountUpdate('hold');
    await act(async () => late.bridge.emit('update:notice', AVAILABLE));
    await act(async () => {
      late.bridge.next('update_notice').resolve({ state: 'none' });
      await flush();
    });
    expect(late.state().notice).toEqual(AVAILABLE);
  });

  it('installs the offered version once and shows a refusal with a fallback sentence', async () => {
    const { bridge, state } = await mountUpdate(AVAILABLE);
    await act(async () => {
      void state().installNow();
      void state().installNow();
      await flush();
    });
    expect(bridge.callsOf('install_pending_update')).toHaveLength(1);
    expect(state().install).toEqual({ state: 'installing', version: '1.1.0' });
    // The native side took the pending update: the notice goes to "none".
    await act(async () => bridge.emit('update:notice', { state: 'none' }));
    await act(async () => {
      bridge.next('install_pending_update').reject({ code: 'UPDATE_INSTALL_FAILED', message: '' });
      await flush();
    });
    expect(state().install).toEqual({ state: 'failed', version: '1.1.0', message: 'The update could not be installed.' });
    // With no notice on offer nothing is sent.
    await act(() => state().installNow());
    expect(bridge.callsOf('install_pending_update')).toHaveLength(1);
  });

  it('answers a check, clears a stale install failure, and words a failed check', async () => {
    const { bridge, state } = await mountUpdate(AVAILABLE);
    bridge.answer('install_pending_update', () => Promise.reject({ code: 'UPDATE_INSTALL_FAILED', message: 'The installer could not be started.' }));
    await act(() => state().installNow());
    expect(state().install).toMatchObject({ state: 'failed', message: 'The installer could not be started.' });

    bridge.answer('check_update', { status: 'no_update', currentVersion: '1.0.2' });
    await act(() => state().checkNow());
    expect(state().check).toEqual({ state: 'answered', result: { status: 'no_update', currentVersion: '1.0.2' } });
    expect(state().install).toEqual({ state: 'idle' });

    bridge.answer('check_update', { status: 'up_to_date', currentVersion: '1.0.2' });
    await act(() => state().checkNow());
    expect(state().check).toEqual({ state: 'failed', message: 'An unexpected error occurred.' });
  });

  it('words a check that failed with no message of its own', async () => {
    const bridge = new FakeBridge().answer('update_notice', { state: 'none' });
    // A client of another kind may fail with anything.
    const client = { ...createCommandClient(bridge), checkForUpdate: () => Promise.reject('offline') };
    const view = renderHook(() => useUpdate(client));
    await act(() => view.result.current.checkNow());
    expect(view.result.current.check).toEqual({ state: 'failed', message: 'Could not check for updates.' });
  });

  it('adopts the notices answered by remind-later and skip, and lets their failures reach the caller', async () => {
    const { bridge, state } = await mountUpdate(AVAILABLE);
    bridge.answer('remind_about_update_later', { state: 'none' });
    await act(() => state().remindLater());
    expect(state().notice).toEqual({ state: 'none' });
    await act(async () => bridge.emit('update:notice', AVAILABLE));
    bridge.answer('skip_pending_update', () => Promise.reject({ code: 'NO_PENDING_UPDATE', message: 'There is no update to skip.' }));
    let failure: unknown = null;
    await act(async () => {
      failure = await state().skipThisVersion().catch((e: unknown) => e);
    });
    expect(failure).toEqual({ code: 'NO_PENDING_UPDATE', message: 'There is no update to skip.' });
    expect(state().notice).toEqual(AVAILABLE);
  });

  it('unsubscribes when discarded', async () => {
    const { bridge, view } = await mountUpdate();
    view.unmount();
    expect(bridge.listenerCount('update:notice')).toBe(0);
  });
});

describe('install notice', () => {
  it('asks once and keeps the answer; a failure says nothing', async () => {
    const bridge = new FakeBridge().answer('macos_install_state', 'translocated');
    const client = createCommandClient(bridge);
    const view = renderHook(() => useInstallNotice(client), { wrapper: strict });
    expect(view.result.current).toBeNull();
    await act(flush);
    expect(view.result.current).toBe('translocated');
    view.rerender();
    expect(bridge.callsOf('macos_install_state')).toHaveLength(1);

    const failing = createCommandClient(new FakeBridge().answer('macos_install_state', 'unknown'));
    const other = renderHook(() => useInstallNotice(failing));
    await act(flush);
    expect(other.result.current).toBeNull();
  });
});

describe('installed version', () => {
  it('sends one request for two holders on one client, and a later holder shows the answer at once', async () => {
    const bridge = new FakeBridge();
    const client = createCommandClient(bridge);
    const first = renderHook(() => useInstalledVersion(client), { wrapper: strict });
    const second = renderHook(() => useInstalledVersion(client), { wrapper: strict });
    await act(flush);
    expect(bridge.callsOf('installed_version')).toHaveLength(1);
    expect(first.result.current).toBeNull();
    expect(second.result.current).toBeNull();
    await act(async () => {
      bridge.next('installed_version').resolve('1.0.2');
      await flush();
    });
    expect(first.result.current).toBe('1.0.2');
    expect(second.result.current).toBe('1.0.2');

    const renders: (string | null)[] = [];
    renderHook(() => {
      const version = useInstalledVersion(client);
      renders.push(version);
      return version;
    });
    expect(renders[0]).toBe('1.0.2');
    expect(bridge.callsOf('installed_version')).toHaveLength(1);
  });

  it('remembers a failed request as unknown and asks a new client afresh', async () => {
    const bridge = new FakeBridge().answer('installed_version', () => Promise.reject('no build metadata'));
    const client = createCommandClient(bridge);
    const first = renderHook(() => useInstalledVersion(client));
    await act(flush);
    expect(first.result.current).toBe('');
    renderHook(() => useInstalledVersion(client));
    await act(flush);
    expect(bridge.callsOf('installed_version')).toHaveLength(1);

    const fresh = createCommandClient(bridge.answer('installed_version', '1.0.2'));
    const third = renderHook(() => useInstalledVersion(fresh));
    await act(flush);
    expect(third.result.current).toBe('1.0.2');
    expect(bridge.callsOf('installed_version')).toHaveLength(2);
  });
});
