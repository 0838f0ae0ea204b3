import { act, renderHook } from '@testing-library/react';
import { StrictMode, type ReactNode } from 'react';
import { describe, expect, it } from 'vitest';
import { createCommandClient } from '../src/ipc/client.js';
import { useSettings } from '../src/state/hooks.js';
import { FakeBridge, flush } from './support/fakeBridge.js';
import { settings } from './support/records.js';

const strict = ({ children }: { children: ReactNode }) => <StrictMode>{children}</StrictMode>;

/** `'hold'` leaves the first read waiting for the test. */
async function mount(loaded: unknown = settings()) {
  const bridge = new FakeBridge();
  if (loaded !== 'hold') bridge.answer('get_settings', loaded);
  const client = createCommandClient(bridge);
  const view = renderHook(() => useSettings(client), { wrapper: strict });
  await act(flush);
  return { bridge, state: () => view.result.current };
}

const refusal = (code: string, message: string) => () => Promise.reject({ code, message });

describe('settings holder', () => {
  it('shows the initial values until an answer comes, and keeps them after a failed load', async () => {
    const { bridge, state } = await mount('hold');
    expect(state()).toMatchObject({
      loading: true,
      maxActiveDownloads: null,
      completionSoundVolume: 60,
      completionSoundSupported: false,
      downloadWindowMode: null,
      proxy: null,
    });
    // One read, even under the strict wrapper's second effect run.
    expect(bridge.callsOf('get_settings')).toHaveLength(1);
    await act(async () => {
      bridge.next('get_settings').reject({ code: 'storage_error', message: 'a storage error occurred' });
      await flush();
    });
    expect(state()).toMatchObject({
      loading: false,
      error: 'a storage error occurred',
      maxActiveDownloads: null,
      notifyCompleted: null,
      completionSoundVolume: 60,
      downloadLocationKind: null,
    });
  });

  it('adopts every field of the load', async () => {
    const loaded = settings({ maxActiveDownloads: 5, perHostDownloadLimit: 2, completionSoundVolume: 30, downloadWindowMode: 'window', downloadWindowStart: '22:00', downloadWindowEnd: '06:00' });
    const { state } = await mount(loaded);
    expect(state()).toMatchObject({
      loading: false,
      error: null,
      maxActiveDownloads: 5,
      perHostDownloadLimit: 2,
      completionSoundVolume: 30,
      downloadWindowMode: 'window',
      downloadWindowStart: '22:00',
      proxy: loaded.proxy,
    });
  });

  it('never shows a value that no answer carried', async () => {
    const { bridge, state } = await mount(settings({ maxActiveDownloads: 3, notifyCompleted: true, notifyFailed: true, downloadLocationKind: 'system_downloads' }));

    // A refused limit keeps the old value and says why.
    bridge.answer('set_max_active_downloads', refusal('invalid_concurrency_limit', 'the maximum active downloads must be between 1 and 8'));
    let saving: Promise<void> = Promise.resolve();
    await act(async () => {
      saving = state().setMaxActive(9);
      await Promise.resolve();
    });
    await act(() => saving);
    expect(state().maxActiveDownloads).toBe(3);
    expect(state().error).toBe('the maximum active downloads must be between 1 and 8');
    expect(state().savingLimit).toBe(false);

    // While a save is in flight nothing changes but its busy flag.
    bridge.hold('set_max_active_downloads');
    await act(async () => {
      saving = state().setMaxActive(4);
      await flush();
    });
    expect(state()).toMatchObject({ savingLimit: true, maxActiveDownloads: 3, error: null });
    // The answer is the authority, and only the field of this setter is taken from it.
    await act(async () => {
      bridge.next('set_max_active_downloads').resolve(settings({ maxActiveDownloads: 4, downloadLocationKind: 'custom', notifyCompleted: false }));
      await saving;
    });
    expect(state()).toMatchObject({ savingLimit: false, maxActiveDownloads: 4, downloadLocationKind: 'system_downloads', notifyCompleted: true });

    // One notification choice adopts both notification values.
    bridge.answer('set_download_notification', settings({ notifyCompleted: false, notifyFailed: false, maxActiveDownloads: 8 }));
    await act(() => state().setNotification('failed', false));
    expect(state()).toMatchObject({ notifyCompleted: false, notifyFailed: false, maxActiveDownloads: 4 });

    // A closed folder picker changes nothing and says nothing.
    bridge.answer('choose_and_set_download_directory', null);
    await act(() => state().changeFolder());
    expect(state()).toMatchObject({ downloadLocationKind: 'system_downloads', error: null, changing: false });

    // An answer that fails its check is no answer.
    bridge.answer('set_global_download_limit', { ...settings(), globalDownloadLimitBps: '65536' });
    await act(() => state().setGlobalLimit(65536));
    expect(state()).toMatchObject({ globalDownloadLimitBps: null, error: 'An unexpected error occurred.' });
  });

  it('hands a refused download window back to its caller and keeps the previous window', async () => {
    const { bridge, state } = await mount(settings({ downloadWindowMode: 'window', downloadWindowStart: '22:00', downloadWindowEnd: '06:00' }));
    await act(async () => {
      bridge.answer('set_max_active_downloads', refusal('invalid_concurrency_limit', 'panel message'));
      await state().setMaxActive(0);
    });
    bridge.answer(
      'set_download_window',
      refusal('window_start_equals_end', 'the start and the end cannot be the same time — turn the window off to allow downloads at any hour'),
    );
    let answer: string | null = null;
    await act(async () => {
      answer = await state().setDownloadWindow('window', '08:00', '08:00');
    });
    expect(answer).toBe('the start and the end cannot be the same time — turn the window off to allow downloads at any hour');
    expect(state()).toMatchObject({ error: 'panel message', downloadWindowStart: '22:00', downloadWindowEnd: '06:00', savingWindow: false });

    bridge.answer('set_download_window', settings({ downloadWindowMode: 'off', downloadWindowStart: null, downloadWindowEnd: null, maxActiveDownloads: 1 }));
    await act(async () => {
      answer = await state().setDownloadWindow('off', null, null);
    });
    expect(answer).toBeNull();
    expect(state()).toMatchObject({ downloadWindowMode: 'off', downloadWindowStart: null, maxActiveDownloads: 3 });
  });

  it('sends a proxy edit that keeps the saved password, and adopts the answered proxy part', async () => {
    const base = settings();
    const { bridge, state } = await mount(base);
    const savedProxy = { ...base.proxy, savedMode: 'manual' as const, httpEndpoint: 'proxy.test:3128', restartRequired: true, passwordSaved: true };
    bridge.answer('set_proxy_settings', { ...base, proxy: savedProxy });
    const edit = { mode: 'manual' as const, httpEndpoint: 'proxy.test:3128', httpsEndpoint: null, bypass: null, username: 'me', password: null, clearPassword: false };
    let answer: string | null = 'unset';
    await act(async () => {
      answer = await state().setProxy(edit);
    });
    expect(answer).toBeNull();
    expect(bridge.callsOf('set_proxy_settings')[0]?.args).toEqual({ request: edit });
    expect(state().proxy).toEqual(savedProxy);
  });

  it('reloads the window fields only', async () => {
    const { bridge, state } = await mount(settings({ maxActiveDownloads: 3 }));
    bridge.answer('get_settings', settings({ maxActiveDownloads: 7, downloadWindowMode: 'window', downloadWindowStart: '01:00', downloadWindowEnd: '02:00', downloadWindowUnusable: true }));
    await act(() => state().reload());
    expect(state()).toMatchObject({ maxActiveDownloads: 3, downloadWindowMode: 'window', downloadWindowStart: '01:00', downloadWindowUnusable: true });
  });

  it('says when the test sound could not play', async () => {
    const { bridge, state } = await mount();
    bridge.answer('play_test_sound', refusal('sound_unavailable', 'the completion sound could not be played'));
    await act(() => state().playTestSound());
    expect(state().error).toBe('the completion sound could not be played');
  });
});
