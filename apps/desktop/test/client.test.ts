import { describe, expect, it, vi } from 'vitest';
import { createCommandClient, type DownloadClient } from '../src/ipc/client.js';
import { messageOf, UNKNOWN_ERROR } from '../src/ipc/errors.js';
import { windowBridge } from '../src/ipc/bridge.js';
import { FakeBridge, flush } from './support/fakeBridge.js';
import { download, progress, settings } from './support/records.js';

const UNKNOWN = { code: UNKNOWN_ERROR.code, message: UNKNOWN_ERROR.message };

function setup() {
  const bridge = new FakeBridge();
  return { bridge, client: createCommandClient(bridge) };
}

describe('command client requests', () => {
  const candidate = { id: 'https://a.test/x', url: 'https://a.test/x', text: null };
  const edit = {
    mode: 'manual' as const,
    httpEndpoint: 'proxy.test:3128',
    httpsEndpoint: null,
    bypass: null,
    username: 'me',
    password: null,
    clearPassword: false,
  };
  // Each function, the command it names and the argument object it sends
  // (undefined: invoked with no arguments at all).
  const table: [string, (c: DownloadClient) => Promise<unknown>, string, unknown][] = [
    ['createQueued', (c) => c.createQueued('https://a.test/x'), 'create_queued_download', { request: { url: 'https://a.test/x' } }],
    ['createQueuedWithFolder', (c) => c.createQueuedWithFolder('u'), 'create_queued_download_with_folder_picker', { request: { url: 'u' } }],
    ['verifyIntake', (c) => c.verifyIntake([candidate], null), 'verify_intake', { request: { candidates: [candidate], renameMask: null } }],
    ['startDownload', (c) => c.startDownload('i'), 'start_download', { request: { id: 'i' } }],
    [
      'createQueuedBatch',
      (c) => c.createQueuedBatch([candidate], '*name*', 'addOnly'),
      'create_queued_downloads',
      { request: { candidates: [candidate], renameMask: '*name*', intent: 'addOnly' } },
    ],
    ['thirdPartyNotices', (c) => c.thirdPartyNotices(), 'third_party_notices', undefined],
    [
      'collectLinks page',
      (c) => c.collectLinks({ mode: 'pageUrl', url: 'https://a.test/' }),
      'collect_links',
      { request: { source: { mode: 'pageUrl', url: 'https://a.test/' } } },
    ],
    [
      'collectLinks pasted without base',
      (c) => c.collectLinks({ mode: 'pastedHtml', html: '<a href=x>' }),
      'collect_links',
      { request: { source: { mode: 'pastedHtml', html: '<a href=x>' } } },
    ],
    [
      'collectLinks pasted with base',
      (c) => c.collectLinks({ mode: 'pastedHtml', html: '<a>', baseUrl: 'https://b.test/' }),
      'collect_links',
      { request: { source: { mode: 'pastedHtml', html: '<a>', baseUrl: 'https://b.test/' } } },
    ],
    ['importUrlList', (c) => c.importUrlList(), 'import_url_list', undefined],
    ['previewRename', (c) => c.previewRename('*n*', [candidate]), 'preview_rename', { request: { mask: '*n*', candidates: [candidate] } }],
    ['list', (c) => c.list(), 'list_downloads', undefined],
    ['retryDownload', (c) => c.retryDownload('i'), 'retry_download', { request: { id: 'i' } }],
    ['pauseDownload', (c) => c.pauseDownload('i'), 'pause_download', { request: { id: 'i' } }],
    ['resumeDownload', (c) => c.resumeDownload('i'), 'resume_download', { request: { id: 'i' } }],
    ['cancelDownload', (c) => c.cancelDownload('i'), 'cancel_download', { request: { id: 'i' } }],
    ['pauseAll', (c) => c.pauseAll(), 'pause_all_downloads', undefined],
    ['resumeQueue', (c) => c.resumeQueue(), 'resume_queue', undefined],
    ['getSettings', (c) => c.getSettings(), 'get_settings', undefined],
    ['setMaxActiveDownloads', (c) => c.setMaxActiveDownloads(4), 'set_max_active_downloads', { request: { maxActiveDownloads: 4 } }],
    ['setPerHostDownloadLimit off', (c) => c.setPerHostDownloadLimit(null), 'set_per_host_download_limit', { request: { perHostDownloadLimit: null } }],
    ['removeMany', (c) => c.removeMany(['a', 'b']), 'remove_downloads', { request: { ids: ['a', 'b'] } }],
    ['listQueue', (c) => c.listQueue(), 'list_queue', undefined],
    ['reorderQueue', (c) => c.reorderQueue('i', 'top'), 'reorder_queue', { request: { id: 'i', move: 'top' } }],
    ['setQueuePriority', (c) => c.setQueuePriority('i', 'low'), 'set_queue_priority', { request: { id: 'i', priority: 'low' } }],
    ['scheduleDownload', (c) => c.scheduleDownload('i', 1700000000000), 'schedule_download', { request: { id: 'i', at: 1700000000000 } }],
    ['scheduleDownloads', (c) => c.scheduleDownloads(['i'], 5), 'schedule_downloads', { request: { ids: ['i'], at: 5 } }],
    [
      'setDownloadWindow window',
      (c) => c.setDownloadWindow('window', '22:00', '06:00'),
      'set_download_window',
      { request: { mode: 'window', start: '22:00', end: '06:00' } },
    ],
    [
      'setDownloadWindow off keeps the times it is given',
      (c) => c.setDownloadWindow('off', '22:00', '06:00'),
      'set_download_window',
      { request: { mode: 'off', start: '22:00', end: '06:00' } },
    ],
    ['testProxyConnection', (c) => c.testProxyConnection('https://a.test/'), 'test_proxy_connection', { request: { destination: 'https://a.test/' } }],
    ['setProxySettings', (c) => c.setProxySettings(edit), 'set_proxy_settings', { request: edit }],
    ['startScheduledNow', (c) => c.startScheduledNow('i'), 'start_scheduled_now', { request: { id: 'i' } }],
    [
      'setDownloadNotification',
      (c) => c.setDownloadNotification('failed', false),
      'set_download_notification',
      { request: { kind: 'failed', enabled: false } },
    ],
    ['setGlobalDownloadLimit', (c) => c.setGlobalDownloadLimit(65536), 'set_global_download_limit', { request: { globalDownloadLimitBps: 65536 } }],
    ['chooseAndSetDownloadDir', (c) => c.chooseAndSetDownloadDir(), 'choose_and_set_download_directory', undefined],
    ['getDetails', (c) => c.getDetails('i'), 'get_download_details', { request: { id: 'i' } }],
    ['setCompletionSound', (c) => c.setCompletionSound(true), 'set_completion_sound', { request: { enabled: true } }],
    ['setCompletionSoundVolume', (c) => c.setCompletionSoundVolume(40), 'set_completion_sound_volume', { request: { volume: 40 } }],
    ['playTestSound', (c) => c.playTestSound(), 'play_test_sound', undefined],
    ['setExpectedDigest', (c) => c.setExpectedDigest('i', 'ab'), 'set_download_expected_digest', { request: { id: 'i', sha256: 'ab' } }],
    ['verifyIntegrity', (c) => c.verifyIntegrity('i'), 'verify_download_integrity', { request: { id: 'i' } }],
    ['removeDownload', (c) => c.removeDownload('i'), 'remove_download', { request: { id: 'i' } }],
    ['openFile', (c) => c.openFile('i'), 'open_download_file', { request: { id: 'i' } }],
    ['openFolder', (c) => c.openFolder('i'), 'open_download_folder', { request: { id: 'i' } }],
    ['getFileTypeIcon', (c) => c.getFileTypeIcon('a.pdf', 16), 'get_file_type_icon', { request: { filename: 'a.pdf', logicalSize: 16 } }],
    ['signalFrontendReady', (c) => c.signalFrontendReady(), 'frontend_ready', undefined],
    ['quitApplication', (c) => c.quitApplication(), 'quit_application', undefined],
    ['installedVersion', (c) => c.installedVersion(), 'installed_version', undefined],
    ['checkForUpdate', (c) => c.checkForUpdate(), 'check_update', undefined],
    ['macosInstallProblem', (c) => c.macosInstallProblem(), 'macos_install_state', undefined],
    ['openExternalPage', (c) => c.openExternalPage('privacy'), 'open_external_page', { page: 'privacy' }],
    ['installUpdate', (c) => c.installUpdate(), 'install_pending_update', undefined],
    ['updateNotice', (c) => c.updateNotice(), 'update_notice', undefined],
    ['remindAboutUpdateLater', (c) => c.remindAboutUpdateLater(), 'remind_about_update_later', undefined],
    ['skipPendingUpdate', (c) => c.skipPendingUpdate(), 'skip_pending_update', undefined],
  ];

  it.each(table)('%s', async (_name, run, cmd, args) => {
    const { bridge, client } = setup();
    void run(client).catch(() => undefined);
    await flush();
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0]?.cmd).toBe(cmd);
    if (args === undefined) expect(bridge.calls[0]?.args).toBeUndefined();
    else expect(bridge.calls[0]?.args).toEqual(args);
  });
});

describe('command client answers', () => {
  it('hands on checked records without the fields no schema names', async () => {
    const { bridge, client } = setup();
    const record = download({ status: 'held' });
    bridge.answer('start_download', { ...record, extra: 'dropped' });
    await expect(client.startDownload(record.id)).resolves.toEqual(record);
  });

  it('reads a closed picker as null, not as an error', async () => {
    const { bridge, client } = setup();
    bridge.answer('create_queued_download_with_folder_picker', null);
    bridge.answer('choose_and_set_download_directory', null);
    bridge.answer('import_url_list', undefined);
    await expect(client.createQueuedWithFolder('https://a.test/')).resolves.toBeNull();
    await expect(client.chooseAndSetDownloadDir()).resolves.toBeNull();
    await expect(client.importUrlList()).resolves.toBeNull();
  });

  it('converts the answers that have no record', async () => {
    const { bridge, client } = setup();
    bridge.answer('installed_version', 7);
    bridge.answer('remove_downloads', 3);
    bridge.answer('third_party_notices', '# Notices');
    await expect(client.installedVersion()).resolves.toBe('');
    await expect(client.removeMany(['a'])).resolves.toBe(3);
    await expect(client.thirdPartyNotices()).resolves.toBe('# Notices');
    bridge.answer('installed_version', '1.0.2');
    await expect(client.installedVersion()).resolves.toBe('1.0.2');
  });

  it('completes commands whose answer is ignored with nothing', async () => {
    const { bridge, client } = setup();
    bridge.answer('pause_download', { anything: true });
    await expect(client.pauseDownload('i')).resolves.toBeUndefined();
  });
});

describe('error normalisation', () => {
  const list = [download(), download()];
  const cases: [string, (b: FakeBridge) => void, unknown][] = [
    [
      'a command error reaches the caller unchanged',
      (b) => b.answer('list_downloads', () => Promise.reject({ code: 'not_startable', message: 'this download cannot be started' })),
      { code: 'not_startable', message: 'this download cannot be started' },
    ],
    [
      'a third field of a command error is dropped',
      (b) => b.answer('list_downloads', () => Promise.reject({ code: 'storage_error', message: 'a storage error occurred', detail: 'x' })),
      { code: 'storage_error', message: 'a storage error occurred' },
    ],
    ['a thrown string', (b) => b.answer('list_downloads', () => Promise.reject('unknown command `list_downloads`')), UNKNOWN],
    ['a string thrown by the bridge itself', (b) => b.answer('list_downloads', () => { throw 'bridge broke'; }), UNKNOWN],
    ['an object without a message', (b) => b.answer('list_downloads', () => Promise.reject({ code: 'storage_error' })), UNKNOWN],
    ['a code that is a number', (b) => b.answer('list_downloads', () => Promise.reject({ code: 5, message: 'five' })), UNKNOWN],
    ['null', (b) => b.answer('list_downloads', () => Promise.reject(null)), UNKNOWN],
    ['an Error without a code', (b) => b.answer('list_downloads', () => Promise.reject(new TypeError('boom'))), UNKNOWN],
    [
      'a record that fails its schema',
      (b) => b.answer('list_downloads', [list[0], { ...list[1], status: 'Queued' }]),
      UNKNOWN,
    ],
    ['an answer of the wrong kind', (b) => b.answer('list_downloads', { downloads: list }), UNKNOWN],
  ];

  it.each(cases)('%s', async (_name, arrange, expected) => {
    const { bridge, client } = setup();
    arrange(bridge);
    const failure = await client.list().then(
      () => 'resolved',
      (error: unknown) => error,
    );
    expect(failure).toStrictEqual(expected);
  });

  it('never lets a schema failure reach the caller as such', async () => {
    const { bridge, client } = setup();
    bridge.answer('get_settings', settings({ maxActiveDownloads: '3' as unknown as number }));
    const failure = await client.getSettings().catch((e: unknown) => e);
    expect(Object.keys(failure as object).sort()).toEqual(['code', 'message']);
    expect(failure).toEqual(UNKNOWN);
  });

  it.each([
    ['a command error with a message', { code: 'x', message: 'the record was not found' }, 'the record was not found'],
    ['a command error whose message is empty', { code: 'x', message: '' }, 'Something went wrong.'],
    ['a value that is not an object', 'text', 'Something went wrong.'],
    ['null', null, 'Something went wrong.'],
    ['a message that is not a text', { message: 4 }, 'Something went wrong.'],
  ])('messageOf: %s', (_name, value, expected) => {
    expect(messageOf(value)).toBe(expected);
  });
});

describe('subscriptions', () => {
  it('delivers checked payloads, drops invalid ones through onInvalid and survives a throwing handler', async () => {
    const { bridge, client } = setup();
    const seen: string[] = [];
    const onInvalid = vi.fn();
    const unsubscribe = client.onDownloadUpdate((update) => {
      seen.push(update.status);
      throw new Error('handler fault');
    }, onInvalid);
    await expect(unsubscribe.registered).resolves.toBe(true);
    bridge.emit('download:update', progress('a', { status: 'downloading' }));
    bridge.emit('download:update', { ...progress('a'), segmentationMode: 'striped' });
    bridge.emit('download:update', progress('a', { status: 'paused' }));
    expect(seen).toEqual(['downloading', 'paused']);
    expect(onInvalid).toHaveBeenCalledTimes(1);
    unsubscribe();
    unsubscribe();
    expect(bridge.listenerCount('download:update')).toBe(0);
    expect(bridge.removed).toBe(1);
    bridge.emit('download:update', progress('a'));
    expect(seen).toHaveLength(2);
  });

  it('removes a listener whose subscriber left before registration completed', async () => {
    const { bridge, client } = setup();
    bridge.holdRegistrations = true;
    const handler = vi.fn();
    const unsubscribe = client.onUpdateNotice(handler);
    unsubscribe();
    bridge.completeRegistrations();
    await expect(unsubscribe.registered).resolves.toBe(false);
    expect(bridge.listenerCount('update:notice')).toBe(0);
    bridge.emit('update:notice', { state: 'none' });
    expect(handler).not.toHaveBeenCalled();
  });

  it('reports a failed registration only through registered', async () => {
    const { bridge, client } = setup();
    bridge.holdRegistrations = true;
    const unsubscribe = client.onDownloadUpdate(() => undefined);
    bridge.failRegistrations();
    await expect(unsubscribe.registered).resolves.toBe(false);
    unsubscribe();
  });
});

describe('window bridge', () => {
  it('fails every call as a plain text when the window gave no bridge, and finds a late one', async () => {
    const client = createCommandClient(windowBridge());
    await expect(client.list()).rejects.toEqual(UNKNOWN);
    await expect(client.onDownloadUpdate(() => undefined).registered).resolves.toBe(false);
    const fake = new FakeBridge().answer('installed_version', '1.0.2');
    window.__TAVRINE__ = fake;
    try {
      await expect(client.installedVersion()).resolves.toBe('1.0.2');
      // Once found, the object is kept: a replacement is never talked to.
      window.__TAVRINE__ = new FakeBridge();
      await expect(client.installedVersion()).resolves.toBe('1.0.2');
      expect(fake.calls).toHaveLength(2);
    } finally {
      delete window.__TAVRINE__;
    }
  });
});
