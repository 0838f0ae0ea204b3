// The client and its holders against the real native side (the plain
// build's `tavrine_headless`), through a bridge of the same shape as the
// window's. The only traffic is to a closed port on 127.0.0.1.
import { act, renderHook, waitFor } from '@testing-library/react';
import type { DownloadProgress } from '@qel/protocol';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createCommandClient, type DownloadClient } from '../src/ipc/client.js';
import { UNKNOWN_ERROR } from '../src/ipc/errors.js';
import { useSettings } from '../src/state/hooks.js';
import { useDownloads } from '../src/state/useDownloads.js';
import { HEADLESS, HeadlessBridge, headlessBuilt } from './support/headlessBridge.js';

const WAIT = { timeout: 15000, interval: 20 };

describe.skipIf(!headlessBuilt)(`against the native side (${HEADLESS})`, { timeout: 30000 }, () => {
  let bridge: HeadlessBridge;
  let client: DownloadClient;

  beforeAll(() => {
    bridge = new HeadlessBridge();
    client = createCommandClient(bridge);
  });

  afterAll(async () => {
    await bridge.close();
  });

  it('creates a download, follows its "download:update" events into the list, and cancels it', async () => {
    const seen: DownloadProgress[] = [];
    const watch = client.onDownloadUpdate((update) => seen.push(update));
    await expect(watch.registered).resolves.toBe(true);

    const view = renderHook(() => useDownloads(client));
    await waitFor(() => expect(view.result.current.loadState).toBe('ready'), WAIT);
    expect(view.result.current.liveUpdates).toBe('live');

    let created = false;
    await act(async () => {
      created = await view.result.current.addUrl('http://127.0.0.1:1/tavrine-client-test.bin');
    });
    expect(created).toBe(true);
    const row = view.result.current.downloads[0];
    expect(row).toMatchObject({ displayName: 'tavrine-client-test.bin', host: '127.0.0.1' });
    const id = row?.id as string;

    // The scheduler takes it and its first attempt fails against the closed port.
    await waitFor(() => expect(seen.some((u) => u.id === id && u.status === 'probing')).toBe(true), WAIT);
    await waitFor(() => expect(view.result.current.downloads[0]?.status).not.toBe('queued'), WAIT);

    await act(() => view.result.current.cancel(id));
    await waitFor(() => expect(view.result.current.downloads.find((r) => r.id === id)?.status).toBe('canceled'), WAIT);
    expect(seen.some((u) => u.id === id && u.status === 'canceled')).toBe(true);
    view.unmount();
    watch();
  });

  it('passes the native side\'s refusals through and turns the frame\'s into the unknown error', async () => {
    await expect(client.startDownload('not-an-id')).rejects.toStrictEqual({ code: 'invalid_id', message: 'invalid download id' });
    // A fraction where the frame reads an integer: refused before the command runs.
    await expect(client.scheduleDownload('00000000-0000-4000-8000-000000000001', 1.5)).rejects.toStrictEqual({
      code: UNKNOWN_ERROR.code,
      message: UNKNOWN_ERROR.message,
    });
  });

  it('shows the settings the native side answered, and its refusal of a limit', async () => {
    const view = renderHook(() => useSettings(client));
    await waitFor(() => expect(view.result.current.loading).toBe(false), WAIT);
    expect(view.result.current.maxActiveDownloads).toBe(3);
    await act(() => view.result.current.setMaxActive(9));
    expect(view.result.current.maxActiveDownloads).toBe(3);
    expect(view.result.current.error).toBe('the maximum active downloads must be between 1 and 8');
    await act(() => view.result.current.setMaxActive(5));
    expect(view.result.current).toMatchObject({ maxActiveDownloads: 5, error: null });
    let refusal: string | null = null;
    await act(async () => {
      refusal = await view.result.current.setDownloadWindow('window', '08:00', '08:00');
    });
    expect(refusal).toBe('the start and the end cannot be the same time — turn the window off to allow downloads at any hour');
    await act(async () => {
      refusal = await view.result.current.setDownloadWindow('window', '22:00', '06:00');
    });
    expect(refusal).toBeNull();
    expect(view.result.current).toMatchObject({ downloadWindowMode: 'window', downloadWindowStart: '22:00', downloadWindowEnd: '06:00' });
    view.unmount();
  });
});
