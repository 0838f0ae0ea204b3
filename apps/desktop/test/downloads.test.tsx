import { act, renderHook } from '@testing-library/react';
import { StrictMode, type ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createCommandClient } from '../src/ipc/client.js';
import { MAX_PENDING_UPDATES, MIN_REREAD_GAP_MS } from '../src/state/downloads.js';
import { useDownloads } from '../src/state/useDownloads.js';
import { FakeBridge, flush } from './support/fakeBridge.js';
import type { DownloadDto } from '@qel/protocol';
import { download, progress, settings } from './support/records.js';

const EVENT = 'download:update';

/** A list holder on the real client over a fake bridge; `list_downloads` waits for the test. */
async function mount(options: { strict?: boolean; holdRegistrations?: boolean } = {}) {
  const bridge = new FakeBridge();
  bridge.holdRegistrations = options.holdRegistrations ?? false;
  bridge.answer('get_settings', settings());
  const client = createCommandClient(bridge);
  const wrapper = options.strict === true ? ({ children }: { children: ReactNode }) => <StrictMode>{children}</StrictMode> : undefined;
  const view = renderHook(() => useDownloads(client), wrapper === undefined ? {} : { wrapper });
  await act(flush);
  return { bridge, view, state: () => view.result.current };
}

async function answerList(bridge: FakeBridge, records: unknown[]) {
  await act(async () => {
    bridge.next('list_downloads').resolve(records);
    await flush();
  });
}

async function emit(bridge: FakeBridge, ...payloads: unknown[]) {
  await act(async () => {
    for (const payload of payloads) bridge.emit(EVENT, payload);
    await flush();
  });
}

describe('start', () => {
  it('reads the first snapshot only after the event subscription is registered', async () => {
    const { bridge, state } = await mount({ holdRegistrations: true });
    expect(bridge.waitingRegistrations).toBe(1);
    expect(bridge.callsOf('list_downloads')).toHaveLength(0);
    expect(state().liveUpdates).toBe('connecting');
    expect(state().loadState).toBe('loading');

    await act(async () => {
      bridge.completeRegistrations();
      await flush();
    });
    expect(bridge.listenerCount(EVENT)).toBe(1);
    expect(bridge.callsOf('list_downloads')).toHaveLength(1);
    expect(state().liveUpdates).toBe('live');

    const record = download();
    await answerList(bridge, [record]);
    expect(state().loadState).toBe('ready');
    expect(state().downloads.map((row) => row.id)).toEqual([record.id]);
    expect(state().downloads[0]).toMatchObject({ speedBps: null, etaSeconds: null, segmentationMode: 'none', activeSegmentCount: 0 });
  });

  it('subscribes once and reads once under the strict wrapper', async () => {
    const { bridge } = await mount({ strict: true, holdRegistrations: true });
    await act(async () => {
      bridge.completeRegistrations();
      await flush();
    });
    expect(bridge.listenerCount(EVENT)).toBe(1);
    expect(bridge.callsOf('list_downloads')).toHaveLength(1);
    expect(bridge.callsOf('get_settings')).toHaveLength(1);
  });

  it('shows the first snapshot once it is read, though an event during the read asks for another', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'queued', queueRank: 1 });
    const unknown = download({ status: 'queued' });
    await emit(bridge, progress(unknown.id, { status: 'downloading' }));
    await answerList(bridge, [a]);
    expect(state()).toMatchObject({ loadState: 'ready', downloads: [expect.objectContaining({ id: a.id })] });
    // The extra round still comes, after its pause.
    await act(() => vi.waitFor(() => expect(bridge.callsOf('list_downloads')).toHaveLength(2)));
    await answerList(bridge, [{ ...unknown, status: 'downloading' }, a]);
    expect(state().loadState).toBe('ready');
    expect(state().downloads.map((row) => row.id)).toEqual([unknown.id, a.id]);
  });

  it('still loads when registration fails, and shows unavailable', async () => {
    const { bridge, state } = await mount({ holdRegistrations: true });
    await act(async () => {
      bridge.failRegistrations();
      await flush();
    });
    expect(state().liveUpdates).toBe('unavailable');
    await answerList(bridge, [download()]);
    expect(state().loadState).toBe('ready');
    expect(state().downloads).toHaveLength(1);
  });

  it('shows a paused queue from the settings and a failed first read as an error', async () => {
    const bridge = new FakeBridge();
    bridge.answer('get_settings', settings({ schedulerRunning: false }));
    bridge.answer('list_downloads', () => Promise.reject({ code: 'storage_error', message: 'a storage error occurred' }));
    const client = createCommandClient(bridge);
    const view = renderHook(() => useDownloads(client));
    await act(flush);
    expect(view.result.current.schedulerRunning).toBe(false);
    expect(view.result.current.loadState).toBe('error');
    expect(view.result.current.loadError).toBe('a storage error occurred');
  });

  it('unsubscribes when discarded', async () => {
    const { bridge, view } = await mount();
    expect(bridge.listenerCount(EVENT)).toBe(1);
    view.unmount();
    expect(bridge.listenerCount(EVENT)).toBe(0);
  });
});

describe('events and snapshots', () => {
  it('applies an update to its row in place and keeps a name the update does not carry', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'downloading', displayName: 'a.iso' });
    const b = download({ status: 'paused' });
    await answerList(bridge, [a, b]);
    await emit(bridge, progress(b.id, { status: 'downloading', downloadedBytes: 10, speedBps: 2048, etaSeconds: 3 }));
    expect(state().downloads.map((row) => row.id)).toEqual([a.id, b.id]);
    expect(state().downloads[1]).toMatchObject({ status: 'downloading', downloadedBytes: 10, speedBps: 2048, etaSeconds: 3 });
    await emit(bridge, progress(a.id, { status: 'completed', displayName: null }));
    expect(state().downloads[0]).toMatchObject({ status: 'completed', displayName: 'a.iso', speedBps: null });
    await emit(bridge, progress(a.id, { status: 'completed', displayName: 'a (1).iso' }));
    expect(state().downloads[0]?.displayName).toBe('a (1).iso');
    // Neither change moved a row into or out of the queue.
    expect(bridge.callsOf('list_downloads')).toHaveLength(1);
  });

  it('keeps the bytes shown while a row is pausing, whose update carries the count stored earlier', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'downloading', downloadedBytes: 0 });
    await answerList(bridge, [a]);
    await emit(bridge, progress(a.id, { status: 'downloading', downloadedBytes: 2_340_000 }));
    await emit(bridge, progress(a.id, { status: 'pausing', downloadedBytes: 2_205_000 }));
    expect(state().downloads[0]).toMatchObject({ status: 'pausing', downloadedBytes: 2_340_000 });
    // The pause's own count is the stored truth, whichever way it goes.
    await emit(bridge, progress(a.id, { status: 'paused', downloadedBytes: 2_300_000 }));
    expect(state().downloads[0]).toMatchObject({ status: 'paused', downloadedBytes: 2_300_000 });
    // A row that was not moving takes the pausing count as it is.
    await emit(bridge, progress(a.id, { status: 'pausing', downloadedBytes: 2_000_000 }));
    expect(state().downloads[0]?.downloadedBytes).toBe(2_000_000);
  });

  it('gives a row the time its status changed, which events do not carry, and keeps it for progress alone', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'downloading', updatedAt: 1_000 });
    await answerList(bridge, [a]);
    await emit(bridge, progress(a.id, { status: 'downloading', downloadedBytes: 10 }));
    expect(state().downloads[0]?.updatedAt).toBe(1_000);
    const before = Date.now();
    await emit(bridge, progress(a.id, { status: 'completed' }));
    const completedAt = state().downloads[0]?.updatedAt ?? 0;
    expect(completedAt).toBeGreaterThanOrEqual(before);
    expect(completedAt).toBeLessThanOrEqual(Date.now());
    await emit(bridge, progress(a.id, { status: 'completed', displayName: 'a (1).iso' }));
    expect(state().downloads[0]?.updatedAt).toBe(completedAt);
  });

  it('re-reads silently when a row enters or leaves the positioned queue', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'queued', queueRank: 1 });
    await answerList(bridge, [a]);
    await emit(bridge, progress(a.id, { status: 'probing' }));
    expect(bridge.callsOf('list_downloads')).toHaveLength(2);
    expect(state().loadState).toBe('ready');
    await answerList(bridge, [{ ...a, status: 'probing', queueRank: null }]);
    await emit(bridge, progress(a.id, { status: 'downloading' }), progress(a.id, { status: 'paused' }));
    expect(bridge.callsOf('list_downloads')).toHaveLength(2);
  });

  it('re-reads silently when a row enters a status that shows its retry record, which events do not carry', async () => {
    const { bridge, state } = await mount();
    const first = { attempt: 1, maxAttempts: 5, nextAt: 1_000, category: 'server_error', autoAllowed: true };
    const a = download({ status: 'retry_wait', retry: first });
    await answerList(bridge, [a]);
    await emit(bridge, progress(a.id, { status: 'probing' }), progress(a.id, { status: 'retry_wait' }));
    expect(bridge.callsOf('list_downloads')).toHaveLength(2);
    const second = { ...first, attempt: 2, nextAt: 5_000 };
    await answerList(bridge, [{ ...a, retry: second }]);
    expect(state().downloads[0]?.retry).toEqual(second);
    // A spent cycle ends the row failed, with the native side's recovery answer.
    await emit(bridge, progress(a.id, { status: 'probing' }), progress(a.id, { status: 'failed' }));
    expect(bridge.callsOf('list_downloads')).toHaveLength(3);
    const spent = { ...second, attempt: 5, nextAt: null, autoAllowed: false };
    const recovery = { failureCause: null, disposition: 'unknown', safeDetail: null, failureRecordedAt: null };
    await answerList(bridge, [{ ...a, status: 'failed', retry: spent, recovery }]);
    expect(state().downloads[0]).toMatchObject({ status: 'failed', retry: spent, recovery });
    // An update that leaves the status as it was asks for nothing.
    await emit(bridge, progress(a.id, { status: 'failed' }));
    expect(bridge.callsOf('list_downloads')).toHaveLength(3);
  });

  it('re-reads silently when a new name takes another extension, so the row leaves its old kind filter', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'preparing', displayName: '123', presentationKind: 'unknown' });
    await answerList(bridge, [a]);
    await act(async () => {
      state().setKindFilter('video');
      await flush();
    });
    await emit(bridge, progress(a.id, { status: 'preparing', displayName: 'movie.mp4' }));
    expect(bridge.callsOf('list_downloads')).toHaveLength(2);
    await answerList(bridge, [{ ...a, displayName: 'movie.mp4', presentationKind: 'video' }]);
    expect(state().visible.map((row) => row.displayName)).toEqual(['movie.mp4']);
    // A numbered name keeps its extension, and so its kind: nothing to ask.
    await emit(bridge, progress(a.id, { status: 'preparing', displayName: 'movie (1).MP4' }));
    expect(bridge.callsOf('list_downloads')).toHaveLength(2);
  });

  it('buffers an update for a row it does not hold and shows it on top of the snapshot that brings the row', async () => {
    const { bridge, state } = await mount();
    await answerList(bridge, []);
    const c = download({ status: 'queued', displayName: 'c.bin' });
    await emit(bridge, progress(c.id, { status: 'downloading', downloadedBytes: 77, displayName: 'c (1).bin' }));
    expect(state().downloads).toHaveLength(0);
    expect(bridge.callsOf('list_downloads')).toHaveLength(2);
    await answerList(bridge, [c]);
    expect(state().downloads[0]).toMatchObject({ id: c.id, status: 'downloading', downloadedBytes: 77, displayName: 'c (1).bin' });
  });

  it('turns a burst of events for unknown downloads during a snapshot into exactly one extra list call', async () => {
    const { bridge, state } = await mount();
    // The first snapshot is still being read.
    const unknown = Array.from({ length: 50 }, () => download({ status: 'queued' }));
    await emit(bridge, ...unknown.map((record) => progress(record.id, { status: 'downloading', downloadedBytes: 5 })));
    expect(bridge.callsOf('list_downloads')).toHaveLength(1);

    const older = download();
    await answerList(bridge, [older]);
    // The extra round follows after a pause.
    await act(() => vi.waitFor(() => expect(bridge.callsOf('list_downloads')).toHaveLength(2)));
    await answerList(bridge, [...unknown, older]);
    expect(bridge.callsOf('list_downloads')).toHaveLength(2);
    expect(state().downloads).toHaveLength(51);
    expect(state().downloads.slice(0, 50).every((row) => row.status === 'downloading' && row.downloadedBytes === 5)).toBe(true);
  });

  it('keeps the newest updates within its bound', async () => {
    const { bridge, state } = await mount();
    const records = Array.from({ length: 300 }, () => download({ status: 'queued', downloadedBytes: 0 }));
    await emit(bridge, ...records.map((record) => progress(record.id, { status: 'downloading', downloadedBytes: 9 })));
    await answerList(bridge, records);
    const updated = state().downloads.map((row) => row.status === 'downloading');
    expect(MAX_PENDING_UPDATES).toBe(256);
    expect(updated.slice(0, 300 - MAX_PENDING_UPDATES).some(Boolean)).toBe(false);
    expect(updated.slice(300 - MAX_PENDING_UPDATES).every(Boolean)).toBe(true);
  });

  it('never lets a snapshot read before an event roll the event back', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'downloading', downloadedBytes: 1 });
    await answerList(bridge, [a]);
    await act(async () => {
      void state().syncFromBackend();
      await flush();
    });
    await emit(bridge, progress(a.id, { status: 'downloading', downloadedBytes: 500 }));
    await answerList(bridge, [{ ...a, downloadedBytes: 100 }]);
    expect(state().downloads[0]?.downloadedBytes).toBe(500);
  });

  it('marks live updates unavailable after a payload that fails its check, and applies nothing of it', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'paused' });
    await answerList(bridge, [a]);
    expect(state().liveUpdates).toBe('live');
    await emit(bridge, { ...progress(a.id, { status: 'downloading' }), displayName: undefined });
    expect(state().liveUpdates).toBe('unavailable');
    expect(state().downloads[0]?.status).toBe('paused');
  });
});

describe('repeated re-reads', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  // Only the pause is on the fake clock; the read times stay real.
  const fakePause = () => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });

  async function pass(ms: number) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
      await flush();
    });
  }

  const copies = <T,>(records: T[]): T[] => structuredClone(records);

  it('keeps every row object and publishes nothing when a silent re-read reads the same records', async () => {
    const { bridge, state } = await mount();
    const retry = { attempt: 1, maxAttempts: 5, nextAt: 1_000, category: 'server_error', autoAllowed: true };
    const recovery = { failureCause: null, disposition: 'unknown' as const, safeDetail: null, failureRecordedAt: null };
    const records = [
      download({ status: 'queued', queueRank: 1 }),
      download({ status: 'retry_wait', retry }),
      download({ status: 'failed', recovery }),
    ];
    await answerList(bridge, copies(records));
    const before = state();
    await act(async () => {
      void before.syncFromBackend();
      await flush();
    });
    await answerList(bridge, copies(records));
    expect(bridge.callsOf('list_downloads')).toHaveLength(2);
    expect(state()).toBe(before);
    expect(state().downloads).toBe(before.downloads);
  });

  it.each([
    ['another queue rank', (r: DownloadDto) => ({ ...r, queueRank: 2 })],
    ['another display name', (r: DownloadDto) => ({ ...r, displayName: 'other.bin' })],
    ['another retry attempt', (r: DownloadDto) => ({ ...r, retry: { ...r.retry!, attempt: 2 } })],
    ['another recovery answer', (r: DownloadDto) => ({ ...r, recovery: { ...r.recovery!, disposition: 'retryAsIs' as const } })],
    ['no retry record any more', (r: DownloadDto) => ({ ...r, retry: null })],
  ])('gives only the changed row a new object: %s', async (_, change) => {
    const { bridge, state } = await mount();
    const retry = { attempt: 1, maxAttempts: 5, nextAt: 1_000, category: 'server_error', autoAllowed: true };
    const recovery = { failureCause: null, disposition: 'unknown' as const, safeDetail: null, failureRecordedAt: null };
    const records = [download(), download({ status: 'failed', queueRank: 1, retry, recovery }), download()];
    await answerList(bridge, copies(records));
    const before = state().downloads;
    await act(async () => {
      void state().syncFromBackend();
      await flush();
    });
    const changed = copies(records);
    changed[1] = change(changed[1]!);
    await answerList(bridge, changed);
    const after = state().downloads;
    expect(after).not.toBe(before);
    expect(after[0]).toBe(before[0]);
    expect(after[2]).toBe(before[2]);
    expect(after[1]).not.toBe(before[1]);
    expect(after[1]).toMatchObject(changed[1]!);
  });

  it('spaces the re-reads of a burst of queue changes and ends on the stored truth', async () => {
    const { bridge, state } = await mount();
    // The native side's truth.
    let stored = Array.from({ length: 40 }, (_, i) => download({ status: 'queued', queueRank: i + 1 }));
    await answerList(bridge, copies(stored));
    fakePause();
    for (const [i, record] of stored.entries()) {
      // Each start leaves the queue and renumbers the rows behind it; the
      // change is stored before it is announced.
      stored = stored.map((r, j) =>
        j === i
          ? { ...r, status: 'downloading' as const, queueRank: null, downloadedBytes: i }
          : r.queueRank !== null
            ? { ...r, queueRank: r.queueRank - 1 }
            : r,
      );
      // A read already asked for is answered after the next event: each
      // read takes as long as the time between two events.
      const reading = bridge.calls.some((call) => call.cmd === 'list_downloads' && !call.settled);
      await emit(bridge, progress(record.id, { status: 'downloading', downloadedBytes: i }));
      if (reading) await answerList(bridge, copies(stored));
    }
    const duringBurst = bridge.callsOf('list_downloads').length - 1;
    await pass(10 * MIN_REREAD_GAP_MS);
    await answerList(bridge, copies(stored));
    await pass(10 * MIN_REREAD_GAP_MS);
    // One read at the first change and one after the pause, not one per change.
    expect(duringBurst).toBe(1);
    expect(bridge.callsOf('list_downloads')).toHaveLength(3);
    const shown = state().downloads.map(({ id, status, queueRank, downloadedBytes }) => ({ id, status, queueRank, downloadedBytes }));
    expect(shown).toEqual(stored.map(({ id, status, queueRank, downloadedBytes }) => ({ id, status, queueRank, downloadedBytes })));
  });

  it('reads at once for a loud reload that arrives during the pause, and stops reading once discarded', async () => {
    const { bridge, state, view } = await mount();
    const a = download({ status: 'queued', queueRank: 1 });
    await answerList(bridge, [a]);
    fakePause();
    await emit(bridge, progress(a.id, { status: 'downloading' }));
    await emit(bridge, progress(a.id, { status: 'queued' }));
    await answerList(bridge, [{ ...a, status: 'downloading', queueRank: null }]);
    // The follow-up round waits.
    expect(bridge.callsOf('list_downloads')).toHaveLength(2);
    await act(async () => {
      void state().refresh();
      await flush();
    });
    expect(bridge.callsOf('list_downloads')).toHaveLength(3);
    await answerList(bridge, [a]);
    expect(state()).toMatchObject({ loadState: 'ready', downloads: [expect.objectContaining({ status: 'queued', queueRank: 1 })] });

    await emit(bridge, progress(a.id, { status: 'downloading' }));
    await emit(bridge, progress(a.id, { status: 'queued' }));
    await answerList(bridge, [{ ...a, status: 'downloading', queueRank: null }]);
    view.unmount();
    await pass(10 * MIN_REREAD_GAP_MS);
    expect(bridge.callsOf('list_downloads')).toHaveLength(4);
  });
});

describe('admission', () => {
  it('keeps the reserved name of an event that overtakes its creation answer', async () => {
    const { bridge, state } = await mount();
    const older = download();
    await answerList(bridge, [older]);
    let created: Promise<boolean> = Promise.resolve(false);
    await act(async () => {
      created = state().addUrl('https://files.test/report.pdf');
      await flush();
    });
    expect(state().adding).toBe(true);
    const record = download({ displayName: 'report.pdf', status: 'queued' });
    await emit(
      bridge,
      progress(record.id, { status: 'probing', displayName: 'report (1).pdf' }),
      progress(record.id, { status: 'downloading', downloadedBytes: 64, displayName: null }),
    );
    // The creation answer is about to bring the row: no re-read races it.
    expect(bridge.callsOf('list_downloads')).toHaveLength(1);
    await act(async () => {
      bridge.next('create_queued_download').resolve(record);
      await flush();
    });
    await expect(created).resolves.toBe(true);
    expect(state().adding).toBe(false);
    expect(state().downloads.map((row) => row.id)).toEqual([record.id, older.id]);
    expect(state().downloads[0]).toMatchObject({ displayName: 'report (1).pdf', status: 'downloading', downloadedBytes: 64 });
    expect(bridge.callsOf('list_downloads')).toHaveLength(1);
  });

  it('shows a refused single add as the add error, and a closed folder picker as nothing', async () => {
    const { bridge, state } = await mount();
    await answerList(bridge, []);
    bridge.answer('create_queued_download', () => Promise.reject({ code: 'unsupported_scheme', message: 'unsupported URL scheme `ftp`; only http and https are accepted' }));
    bridge.answer('create_queued_download_with_folder_picker', null);
    let ok = true;
    await act(async () => {
      ok = await state().addUrl('ftp://a.test/x');
    });
    expect(ok).toBe(false);
    expect(state().addError).toBe('unsupported URL scheme `ftp`; only http and https are accepted');
    await act(async () => {
      ok = await state().addUrlWithFolder('https://a.test/x');
    });
    expect(ok).toBe(false);
    expect(state().addError).toBeNull();
    expect(state().downloads).toHaveLength(0);
  });

  it('puts accepted batch rows above the older ones in the order listed', async () => {
    const { bridge, state } = await mount();
    const older = download();
    await answerList(bridge, [older]);
    const a = download({ displayName: 'a' });
    const c = download({ displayName: 'c' });
    const outcomes = [
      { outcome: 'accepted', id: 'https://x.test/a', download: a },
      { outcome: 'rejected', id: 'bad', error: { code: 'malformed_url', message: 'the URL could not be parsed' } },
      { outcome: 'accepted', id: 'https://x.test/c', download: c },
    ];
    bridge.answer('create_queued_downloads', outcomes);
    const candidates = ['https://x.test/a', 'bad', 'https://x.test/c'].map((url) => ({ id: url, url, text: null }));
    let answered: unknown = null;
    await act(async () => {
      answered = await state().addUrls(candidates, null, 'downloadNow');
    });
    expect(answered).toEqual(outcomes);
    expect(state().downloads.map((row) => row.id)).toEqual([a.id, c.id, older.id]);
    expect(bridge.callsOf('create_queued_downloads')[0]?.args).toEqual({
      request: { candidates, renameMask: null, intent: 'downloadNow' },
    });
    // No snapshot after a batch: it would reorder rows created in one millisecond.
    expect(bridge.callsOf('list_downloads')).toHaveLength(1);
  });

  it('admits a scheduled batch held, and leaves it held when scheduling is refused', async () => {
    const { bridge, state } = await mount();
    await answerList(bridge, []);
    const a = download({ status: 'held' });
    const b = download({ status: 'held' });
    bridge.answer('create_queued_downloads', [
      { outcome: 'accepted', id: 'https://x.test/a', download: a },
      { outcome: 'accepted', id: 'https://x.test/b', download: b },
    ]);
    bridge.answer('schedule_downloads', () => Promise.reject({ code: 'schedule_not_future', message: 'pick a time that has not already passed' }));
    const candidates = ['https://x.test/a', 'https://x.test/b'].map((url) => ({ id: url, url, text: null }));
    let failure: unknown = null;
    await act(async () => {
      failure = await state().addUrlsScheduled(candidates, null, 1).catch((e: unknown) => e);
    });
    expect(failure).toEqual({ code: 'schedule_not_future', message: 'pick a time that has not already passed' });
    expect((bridge.callsOf('create_queued_downloads')[0]?.args?.request as { intent: string }).intent).toBe('addOnly');
    expect(bridge.callsOf('schedule_downloads')[0]?.args).toEqual({ request: { ids: [a.id, b.id], at: 1 } });
    expect(state().downloads.map((row) => row.status)).toEqual(['held', 'held']);
    expect(state().adding).toBe(false);
  });

  it('keeps a row created while an older snapshot was read, and drops one removed meanwhile', async () => {
    const { bridge, state } = await mount();
    const gone = download({ status: 'completed' });
    await answerList(bridge, [gone]);
    bridge.answer('remove_download', null);
    await act(async () => {
      void state().syncFromBackend();
      await flush();
    });
    const created = download({ status: 'held' });
    bridge.answer('create_queued_downloads', [{ outcome: 'accepted', id: 'u', download: created }]);
    await act(async () => {
      await state().addUrls([{ id: 'u', url: 'https://x.test/u', text: null }], null, 'addOnly');
      await state().remove(gone.id);
    });
    // The snapshot was read before both changes.
    await answerList(bridge, [gone]);
    expect(state().downloads.map((row) => row.id)).toEqual([created.id]);
  });
});

describe('row commands', () => {
  it('sends nothing for a second pause while the first is in flight', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'downloading' });
    await answerList(bridge, [a]);
    await act(async () => {
      void state().pause(a.id);
      void state().pause(a.id);
      await flush();
    });
    expect(bridge.callsOf('pause_download')).toHaveLength(1);
    expect(state().pending.has(a.id)).toBe(true);
    await act(async () => {
      bridge.next('pause_download').resolve(null);
      await flush();
    });
    expect(state().pending.size).toBe(0);
    // The row follows events, not the request.
    expect(state().downloads[0]?.status).toBe('downloading');
  });

  it('shows a refused resume as the row\'s last error and leaves the row where it was', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'paused' });
    const b = download({ status: 'paused' });
    await answerList(bridge, [a, b]);
    bridge.answer('resume_download', () => Promise.reject({ code: 'not_resumable', message: 'this download cannot be resumed' }));
    await act(async () => {
      await state().resume(b.id);
    });
    expect(state().downloads.map((row) => row.id)).toEqual([a.id, b.id]);
    expect(state().downloads[1]).toMatchObject({ status: 'paused', lastError: 'this download cannot be resumed' });
  });

  it('replaces a retried row in place with the answered record', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'failed' });
    const b = download({ status: 'failed' });
    await answerList(bridge, [a, b]);
    await emit(bridge, progress(a.id, { status: 'failed', speedBps: 5 }));
    bridge.answer('retry_download', { ...a, status: 'queued', lastError: null });
    await act(async () => {
      await state().retry(a.id);
    });
    expect(state().downloads.map((row) => row.id)).toEqual([a.id, b.id]);
    expect(state().downloads[0]).toMatchObject({ status: 'queued', speedBps: null });
  });

  it('lays the events that overtook a start or resume answer over it, and only those', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'held' });
    const b = download({ status: 'paused', downloadedBytes: 40 });
    await answerList(bridge, [a, b]);
    // An event before the call is older than its answer.
    await emit(bridge, progress(b.id, { status: 'paused', downloadedBytes: 40 }));
    let started: Promise<void> = Promise.resolve();
    let resumed: Promise<void> = Promise.resolve();
    await act(async () => {
      started = state().startDownload(a.id);
      resumed = state().resume(b.id);
      await flush();
    });
    // The scheduler claims the row before the answer, read earlier, arrives.
    await emit(bridge, progress(a.id, { status: 'probing' }), progress(b.id, { status: 'downloading', downloadedBytes: 50 }));
    await act(async () => {
      bridge.next('start_download').resolve({ ...a, status: 'queued' });
      bridge.next('resume_download').resolve({ ...b, status: 'queued' });
      await started;
      await resumed;
      await flush();
    });
    const rows = new Map(state().downloads.map((row) => [row.id, row]));
    expect(rows.get(a.id)).toMatchObject({ status: 'probing' });
    expect(rows.get(b.id)).toMatchObject({ status: 'downloading', downloadedBytes: 50 });

    // With no event meanwhile the answer stands.
    bridge.answer('resume_download', { ...b, status: 'queued', downloadedBytes: 50 });
    await act(async () => {
      await state().resume(b.id);
      await flush();
    });
    expect(state().downloads.find((row) => row.id === b.id)).toMatchObject({ status: 'queued' });
  });

  it('keeps a row whose removal was refused and clears its pending mark', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'completed' });
    await answerList(bridge, [a]);
    bridge.answer('remove_download', () => Promise.reject({ code: 'not_removable', message: 'this download is still active' }));
    let failure: unknown = null;
    await act(async () => {
      failure = await state().remove(a.id).catch((e: unknown) => e);
    });
    expect(failure).toEqual({ code: 'not_removable', message: 'this download is still active' });
    expect(state().downloads).toHaveLength(1);
    expect(state().pending.size).toBe(0);
  });

  it('tracks the queue through pause all and resume', async () => {
    const { bridge, state } = await mount();
    const a = download({ status: 'paused' });
    await answerList(bridge, [a]);
    bridge.answer('pause_all_downloads', { requested: 1, skipped: 0 });
    await act(async () => {
      await state().pauseAll();
    });
    expect(state().schedulerRunning).toBe(false);
    bridge.answer('resume_queue', () => Promise.reject('refused'));
    await act(async () => {
      await state().resumeQueue();
    });
    expect(state().schedulerRunning).toBe(false);
    bridge.answer('resume_queue', [{ ...a, status: 'queued' }]);
    await act(async () => {
      await state().resumeQueue();
    });
    expect(state().schedulerRunning).toBe(true);
    expect(state().downloads[0]?.status).toBe('queued');
  });
});

describe('search and filters', () => {
  it('searches names and hosts only, and filters by status group and kind', async () => {
    const { bridge, state } = await mount();
    const rows = [
      download({ displayName: 'Holiday.MP4', host: 'cdn.example.org', status: 'downloading', presentationKind: 'video' }),
      download({ displayName: 'paper.pdf', host: 'cdn.example.org', status: 'completed', presentationKind: 'document' }),
      download({ displayName: 'tool.exe', host: 'dl.other.test', status: 'queued', presentationKind: 'program' }),
    ];
    await answerList(bridge, rows);
    const names = () => state().visible.map((row) => row.displayName);
    await act(async () => state().setQuery('  CDN.example '));
    expect(names()).toEqual(['Holiday.MP4', 'paper.pdf']);
    expect(state().filtersActive).toBe(true);
    await act(async () => state().setQuery('completed'));
    expect(names()).toEqual([]);
    await act(async () => state().setQuery('mp4'));
    expect(names()).toEqual(['Holiday.MP4']);
    await act(async () => {
      state().setQuery('');
      state().setFilter('downloading');
    });
    expect(names()).toEqual(['Holiday.MP4']);
    await act(async () => {
      state().setFilter('all');
      state().setKindFilter('program');
    });
    expect(names()).toEqual(['tool.exe']);
    await act(async () => state().clearFilters());
    expect(names()).toHaveLength(3);
    expect(state().filtersActive).toBe(false);
    expect(state().anyDownloading).toBe(true);
  });
});
