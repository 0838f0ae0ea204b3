// The interface's one road to the native side: one function per command and
// the two event subscriptions. Every answer and payload is checked before it
// is handed on; every failure becomes a `ClientError`. The client keeps no
// state: each call is independent.
import {
  parseBatchIntakeOutcomes,
  parseCollectionResult,
  parseDownload,
  parseDownloadDetails,
  parseDownloadList,
  parseDownloadProgress,
  parseFileIcon,
  parseMacInstallProblem,
  parsePauseAllSummary,
  parseProxyTestReport,
  parseSettings,
  parseUpdateCheck,
  parseUpdateNotice,
  RenamePreviewSchema,
  TextImportSchema,
  VerifyReportSchema,
  type BatchIntakeOutcome,
  type CollectionResult,
  type DownloadDetails,
  type DownloadDto,
  type DownloadProgress,
  type DownloadWindowMode,
  type FileIcon,
  type MacInstallProblem,
  type OutboundCandidate,
  type PauseAllSummary,
  type ProxyMode,
  type ProxyTestReport,
  type QueuePriority,
  type RenamePreview,
  type Settings,
  type TextImport,
  type UpdateCheck,
  type UpdateNotice,
  type VerifyReport,
} from '@qel/protocol';
import { windowBridge, type ScriptBridge } from './bridge.js';
import { normalizeError, UNKNOWN_ERROR, type ClientError } from './errors.js';

export const DOWNLOAD_UPDATE_EVENT = 'download:update';
export const UPDATE_NOTICE_EVENT = 'update:notice';

/** Whether the created downloads start at once or are only recorded. */
export type AdmissionIntent = 'downloadNow' | 'addOnly';

/** Where link collection reads from; `baseUrl` only when the person gave one. */
export type CollectSourceInput =
  | { mode: 'pageUrl'; url: string }
  | { mode: 'pastedHtml'; html: string; baseUrl?: string };

export type QueueMove = 'top' | 'up' | 'down' | 'bottom';

export type DownloadNotificationKind = 'completed' | 'failed';

export type ExternalPage = 'website' | 'privacy' | 'terms';

/**
 * One proxy edit. The password is write-only: `null` keeps the saved one, a
 * text replaces it, `clearPassword` true deletes it.
 */
export interface ProxyEdit {
  mode: ProxyMode;
  httpEndpoint: string | null;
  httpsEndpoint: string | null;
  bypass: string | null;
  username: string | null;
  password: string | null;
  clearPassword: boolean;
}

/**
 * A live subscription: calling it unsubscribes (again does nothing).
 * `registered` settles to true once the listener exists and is still wanted,
 * to false when registration failed or the subscriber left first. It never
 * rejects.
 */
export interface Subscription {
  (): void;
  readonly registered: Promise<boolean>;
}
export type DownloadSubscription = Subscription;
export type UpdateNoticeSubscription = Subscription;

export interface DownloadClient {
  createQueued(url: string): Promise<DownloadDto>;
  /** `null`: the person closed the folder picker and nothing was created. */
  createQueuedWithFolder(url: string): Promise<DownloadDto | null>;
  verifyIntake(candidates: readonly OutboundCandidate[], renameMask: string | null): Promise<VerifyReport>;
  startDownload(id: string): Promise<DownloadDto>;
  createQueuedBatch(
    candidates: readonly OutboundCandidate[],
    renameMask: string | null,
    intent: AdmissionIntent,
  ): Promise<BatchIntakeOutcome[]>;
  thirdPartyNotices(): Promise<string>;
  collectLinks(source: CollectSourceInput): Promise<CollectionResult>;
  /** `null`: the person closed the file picker. */
  importUrlList(): Promise<TextImport | null>;
  previewRename(mask: string, candidates: readonly OutboundCandidate[]): Promise<RenamePreview>;
  list(): Promise<DownloadDto[]>;
  retryDownload(id: string): Promise<DownloadDto>;
  pauseDownload(id: string): Promise<void>;
  resumeDownload(id: string): Promise<DownloadDto>;
  cancelDownload(id: string): Promise<void>;
  pauseAll(): Promise<PauseAllSummary>;
  resumeQueue(): Promise<DownloadDto[]>;
  getSettings(): Promise<Settings>;
  setMaxActiveDownloads(limit: number): Promise<Settings>;
  /** `null` turns the limit off. */
  setPerHostDownloadLimit(limit: number | null): Promise<Settings>;
  /** How many were removed. */
  removeMany(ids: readonly string[]): Promise<number>;
  listQueue(): Promise<DownloadDto[]>;
  reorderQueue(id: string, move: QueueMove): Promise<DownloadDto[]>;
  setQueuePriority(id: string, priority: QueuePriority): Promise<DownloadDto[]>;
  /** `at`: milliseconds since 1970 UTC. */
  scheduleDownload(id: string, at: number): Promise<DownloadDto>;
  scheduleDownloads(ids: readonly string[], at: number): Promise<DownloadDto[]>;
  /** Local `HH:MM` texts; mode "off" always sends both as `null`. */
  setDownloadWindow(mode: DownloadWindowMode, start: string | null, end: string | null): Promise<Settings>;
  testProxyConnection(destination: string): Promise<ProxyTestReport>;
  setProxySettings(edit: ProxyEdit): Promise<Settings>;
  startScheduledNow(id: string): Promise<DownloadDto>;
  setDownloadNotification(kind: DownloadNotificationKind, enabled: boolean): Promise<Settings>;
  /** `null` means unlimited. */
  setGlobalDownloadLimit(bps: number | null): Promise<Settings>;
  /** `null`: the person closed the folder picker. */
  chooseAndSetDownloadDir(): Promise<Settings | null>;
  getDetails(id: string): Promise<DownloadDetails>;
  setCompletionSound(enabled: boolean): Promise<Settings>;
  setCompletionSoundVolume(volume: number): Promise<Settings>;
  playTestSound(): Promise<void>;
  setExpectedDigest(id: string, sha256: string): Promise<DownloadDetails>;
  verifyIntegrity(id: string): Promise<DownloadDetails>;
  removeDownload(id: string): Promise<void>;
  openFile(id: string): Promise<void>;
  openFolder(id: string): Promise<void>;
  getFileTypeIcon(filename: string, logicalSize: number): Promise<FileIcon>;
  signalFrontendReady(): Promise<void>;
  quitApplication(): Promise<void>;
  /** The running version; the empty text when the answer is not a text. */
  installedVersion(): Promise<string>;
  checkForUpdate(): Promise<UpdateCheck>;
  macosInstallProblem(): Promise<MacInstallProblem>;
  openExternalPage(page: ExternalPage): Promise<void>;
  installUpdate(): Promise<void>;
  updateNotice(): Promise<UpdateNotice>;
  remindAboutUpdateLater(): Promise<UpdateNotice>;
  skipPendingUpdate(): Promise<UpdateNotice>;
  onDownloadUpdate(handler: (update: DownloadProgress) => void, onInvalid?: () => void): DownloadSubscription;
  onUpdateNotice(handler: (notice: UpdateNotice) => void, onInvalid?: () => void): UpdateNoticeSubscription;
}

type Args = Record<string, unknown> | undefined;

const ignore = (): void => undefined;

function text(answer: unknown): string {
  if (typeof answer === 'string') return answer;
  if (typeof answer === 'number' || typeof answer === 'boolean') return String(answer);
  return '';
}

function count(answer: unknown): number {
  const n = typeof answer === 'number' ? answer : Number(answer);
  return Number.isFinite(n) ? n : 0;
}

function orNull<T>(parse: (value: unknown) => T): (answer: unknown) => T | null {
  return (answer) => (answer === null || answer === undefined ? null : parse(answer));
}

// Only the fields of the chosen arm leave; a base address only when given.
function sourceRecord(source: CollectSourceInput): Record<string, unknown> {
  if (source.mode === 'pageUrl') return { mode: source.mode, url: source.url };
  return source.baseUrl === undefined
    ? { mode: source.mode, html: source.html }
    : { mode: source.mode, html: source.html, baseUrl: source.baseUrl };
}

function callOnce(fn: () => void): void {
  try {
    fn();
  } catch {
    // Removing a listener must never break the caller's clean-up.
  }
}

/** Builds the command client over a script bridge. */
export function createCommandClient(bridge: ScriptBridge): DownloadClient {
  async function call<T>(cmd: string, args: Args, convert: (answer: unknown) => T): Promise<T> {
    let answer: unknown;
    try {
      answer = await (args === undefined ? bridge.invoke(cmd) : bridge.invoke(cmd, args));
    } catch (failure) {
      throw normalizeError(failure);
    }
    try {
      return convert(answer);
    } catch {
      // The answer failed its check. What the schema found stays here: its
      // wording is not for a person.
      const error: ClientError = { code: UNKNOWN_ERROR.code, message: UNKNOWN_ERROR.message };
      throw error;
    }
  }

  const request = (fields: Record<string, unknown>): Args => ({ request: fields });

  function subscribe<T>(
    event: string,
    parse: (payload: unknown) => T,
    handler: (value: T) => void,
    onInvalid: (() => void) | undefined,
  ): Subscription {
    let wanted = true;
    let remove: (() => void) | null = null;
    const listener = (payload: unknown): void => {
      if (!wanted) return;
      let value: T;
      try {
        value = parse(payload);
      } catch {
        if (onInvalid !== undefined) callOnce(onInvalid);
        return;
      }
      // A handler that throws stays subscribed and is not an invalid payload.
      callOnce(() => handler(value));
    };
    let pending: Promise<() => void>;
    try {
      pending = Promise.resolve(bridge.listen(event, listener));
    } catch (failure) {
      pending = Promise.reject(failure);
    }
    const registered = pending.then(
      (unlisten) => {
        if (typeof unlisten !== 'function') {
          wanted = false;
          return false;
        }
        if (!wanted) {
          callOnce(unlisten);
          return false;
        }
        remove = unlisten;
        return true;
      },
      () => {
        wanted = false;
        return false;
      },
    );
    const unsubscribe = (): void => {
      if (!wanted) return;
      wanted = false;
      const unlisten = remove;
      remove = null;
      if (unlisten !== null) callOnce(unlisten);
    };
    return Object.assign(unsubscribe, { registered });
  }

  return {
    createQueued: (url) => call('create_queued_download', request({ url }), parseDownload),
    createQueuedWithFolder: (url) =>
      call('create_queued_download_with_folder_picker', request({ url }), orNull(parseDownload)),
    verifyIntake: (candidates, renameMask) =>
      call('verify_intake', request({ candidates: [...candidates], renameMask }), (a) => VerifyReportSchema.parse(a)),
    startDownload: (id) => call('start_download', request({ id }), parseDownload),
    createQueuedBatch: (candidates, renameMask, intent) =>
      call(
        'create_queued_downloads',
        request({ candidates: [...candidates], renameMask, intent }),
        parseBatchIntakeOutcomes,
      ),
    thirdPartyNotices: () => call('third_party_notices', undefined, text),
    collectLinks: (source) => call('collect_links', request({ source: sourceRecord(source) }), parseCollectionResult),
    importUrlList: () => call('import_url_list', undefined, orNull((a) => TextImportSchema.parse(a))),
    previewRename: (mask, candidates) =>
      call('preview_rename', request({ mask, candidates: [...candidates] }), (a) => RenamePreviewSchema.parse(a)),
    list: () => call('list_downloads', undefined, parseDownloadList),
    retryDownload: (id) => call('retry_download', request({ id }), parseDownload),
    pauseDownload: (id) => call('pause_download', request({ id }), ignore),
    resumeDownload: (id) => call('resume_download', request({ id }), parseDownload),
    cancelDownload: (id) => call('cancel_download', request({ id }), ignore),
    pauseAll: () => call('pause_all_downloads', undefined, parsePauseAllSummary),
    resumeQueue: () => call('resume_queue', undefined, parseDownloadList),
    getSettings: () => call('get_settings', undefined, parseSettings),
    setMaxActiveDownloads: (limit) =>
      call('set_max_active_downloads', request({ maxActiveDownloads: limit }), parseSettings),
    setPerHostDownloadLimit: (limit) =>
      call('set_per_host_download_limit', request({ perHostDownloadLimit: limit }), parseSettings),
    removeMany: (ids) => call('remove_downloads', request({ ids: [...ids] }), count),
    listQueue: () => call('list_queue', undefined, parseDownloadList),
    reorderQueue: (id, move) => call('reorder_queue', request({ id, move }), parseDownloadList),
    setQueuePriority: (id, priority) => call('set_queue_priority', request({ id, priority }), parseDownloadList),
    scheduleDownload: (id, at) => call('schedule_download', request({ id, at }), parseDownload),
    scheduleDownloads: (ids, at) => call('schedule_downloads', request({ ids: [...ids], at }), parseDownloadList),
    setDownloadWindow: (mode, start, end) =>
      call(
        'set_download_window',
        request({ mode, start, end }),
        parseSettings,
      ),
    testProxyConnection: (destination) =>
      call('test_proxy_connection', request({ destination }), parseProxyTestReport),
    setProxySettings: (edit) =>
      call(
        'set_proxy_settings',
        request({
          mode: edit.mode,
          httpEndpoint: edit.httpEndpoint,
          httpsEndpoint: edit.httpsEndpoint,
          bypass: edit.bypass,
          username: edit.username,
          password: edit.password,
          clearPassword: edit.clearPassword,
        }),
        parseSettings,
      ),
    startScheduledNow: (id) => call('start_scheduled_now', request({ id }), parseDownload),
    setDownloadNotification: (kind, enabled) =>
      call('set_download_notification', request({ kind, enabled }), parseSettings),
    setGlobalDownloadLimit: (bps) =>
      call('set_global_download_limit', request({ globalDownloadLimitBps: bps }), parseSettings),
    chooseAndSetDownloadDir: () => call('choose_and_set_download_directory', undefined, orNull(parseSettings)),
    getDetails: (id) => call('get_download_details', request({ id }), parseDownloadDetails),
    setCompletionSound: (enabled) => call('set_completion_sound', request({ enabled }), parseSettings),
    setCompletionSoundVolume: (volume) => call('set_completion_sound_volume', request({ volume }), parseSettings),
    playTestSound: () => call('play_test_sound', undefined, ignore),
    setExpectedDigest: (id, sha256) =>
      call('set_download_expected_digest', request({ id, sha256 }), parseDownloadDetails),
    verifyIntegrity: (id) => call('verify_download_integrity', request({ id }), parseDownloadDetails),
    removeDownload: (id) => call('remove_download', request({ id }), ignore),
    openFile: (id) => call('open_download_file', request({ id }), ignore),
    openFolder: (id) => call('open_download_folder', request({ id }), ignore),
    getFileTypeIcon: (filename, logicalSize) =>
      call('get_file_type_icon', request({ filename, logicalSize }), parseFileIcon),
    signalFrontendReady: () => call('frontend_ready', undefined, ignore),
    quitApplication: () => call('quit_application', undefined, ignore),
    installedVersion: () => call('installed_version', undefined, (a) => (typeof a === 'string' ? a : '')),
    checkForUpdate: () => call('check_update', undefined, parseUpdateCheck),
    macosInstallProblem: () => call('macos_install_state', undefined, parseMacInstallProblem),
    openExternalPage: (page) => call('open_external_page', { page }, ignore),
    installUpdate: () => call('install_pending_update', undefined, ignore),
    updateNotice: () => call('update_notice', undefined, parseUpdateNotice),
    remindAboutUpdateLater: () => call('remind_about_update_later', undefined, parseUpdateNotice),
    skipPendingUpdate: () => call('skip_pending_update', undefined, parseUpdateNotice),
    onDownloadUpdate: (handler, onInvalid) =>
      subscribe(DOWNLOAD_UPDATE_EVENT, parseDownloadProgress, handler, onInvalid),
    onUpdateNotice: (handler, onInvalid) => subscribe(UPDATE_NOTICE_EVENT, parseUpdateNotice, handler, onInvalid),
  };
}

/** The client of the window's bridge: the one the interface's entry provides. */
export const commandClient: DownloadClient = createCommandClient(windowBridge());
