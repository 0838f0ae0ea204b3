// The settings the native side enforces. Never optimistic: every value shown
// is one that an answer carried, and each setter adopts only the fields its
// command is about, from the settings that command answered.
import type { DownloadLocationKind, DownloadWindowMode, ProxySettings, Settings } from '@qel/protocol';
import type { DownloadClient, DownloadNotificationKind, ProxyEdit } from '../ipc/client.js';
import { messageOf } from '../ipc/errors.js';
import { Observable } from './holder.js';

// Mirrors of the native bounds; they only shape the inputs.
export const MIN_MAX_ACTIVE = 1;
export const MAX_MAX_ACTIVE = 8;
export const MIN_LIMIT_BPS = 65536;
export const MAX_LIMIT_BPS = 10737418240;
export const KIB = 1024;
export const MIB = 1048576;

export type SettingsBusyFlag =
  | 'changing'
  | 'savingLimit'
  | 'savingSpeed'
  | 'savingPerHost'
  | 'savingNotification'
  | 'savingWindow'
  | 'savingProxy';

export interface SettingsData {
  downloadLocationKind: DownloadLocationKind | null;
  maxActiveDownloads: number | null;
  /** `null` is unlimited (and unknown before loading). */
  globalDownloadLimitBps: number | null;
  /** `null` is off (and unknown before loading). */
  perHostDownloadLimit: number | null;
  notifyCompleted: boolean | null;
  notifyFailed: boolean | null;
  completionSound: boolean | null;
  completionSoundVolume: number;
  /** A capability of the build, never a preference. */
  completionSoundSupported: boolean;
  downloadWindowMode: DownloadWindowMode | null;
  downloadWindowStart: string | null;
  downloadWindowEnd: string | null;
  /** The saved window is on and the native side cannot use it. */
  downloadWindowUnusable: boolean;
  proxy: ProxySettings | null;
  loading: boolean;
  /** One message for the whole settings panel. */
  error: string | null;
  changing: boolean;
  savingLimit: boolean;
  savingSpeed: boolean;
  savingPerHost: boolean;
  savingNotification: boolean;
  savingWindow: boolean;
  savingProxy: boolean;
}

export interface SettingsOperations {
  changeFolder(): Promise<void>;
  setMaxActive(limit: number): Promise<void>;
  setGlobalLimit(bps: number | null): Promise<void>;
  setPerHostLimit(limit: number | null): Promise<void>;
  setNotification(kind: DownloadNotificationKind, enabled: boolean): Promise<void>;
  setCompletionSound(enabled: boolean): Promise<void>;
  setCompletionSoundVolume(volume: number): Promise<void>;
  playTestSound(): Promise<void>;
  /** Completes with `null`, or with the refusal's message for the window's controls. */
  setDownloadWindow(mode: DownloadWindowMode, start: string | null, end: string | null): Promise<string | null>;
  /** Completes with `null`, or with the refusal's message for the proxy's controls. */
  setProxy(edit: ProxyEdit): Promise<string | null>;
  /** Re-reads the download window fields only. */
  reload(): Promise<void>;
}

export type SettingsState = SettingsData & SettingsOperations;

const INITIAL: SettingsData = {
  downloadLocationKind: null,
  maxActiveDownloads: null,
  globalDownloadLimitBps: null,
  perHostDownloadLimit: null,
  notifyCompleted: null,
  notifyFailed: null,
  completionSound: null,
  completionSoundVolume: 60,
  completionSoundSupported: false,
  downloadWindowMode: null,
  downloadWindowStart: null,
  downloadWindowEnd: null,
  downloadWindowUnusable: false,
  proxy: null,
  loading: true,
  error: null,
  changing: false,
  savingLimit: false,
  savingSpeed: false,
  savingPerHost: false,
  savingNotification: false,
  savingWindow: false,
  savingProxy: false,
};

const windowFields = (s: Settings): Partial<SettingsData> => ({
  downloadWindowMode: s.downloadWindowMode,
  downloadWindowStart: s.downloadWindowStart,
  downloadWindowEnd: s.downloadWindowEnd,
  downloadWindowUnusable: s.downloadWindowUnusable,
});

const allFields = (s: Settings): Partial<SettingsData> => ({
  downloadLocationKind: s.downloadLocationKind,
  maxActiveDownloads: s.maxActiveDownloads,
  globalDownloadLimitBps: s.globalDownloadLimitBps,
  perHostDownloadLimit: s.perHostDownloadLimit,
  notifyCompleted: s.notifyCompleted,
  notifyFailed: s.notifyFailed,
  completionSound: s.completionSound,
  completionSoundVolume: s.completionSoundVolume,
  completionSoundSupported: s.completionSoundSupported,
  ...windowFields(s),
  proxy: s.proxy,
});

export class SettingsHolder extends Observable<SettingsState> {
  readonly #client: DownloadClient;
  #data: SettingsData = INITIAL;
  #load: Promise<Settings> | null = null;
  // Overlapping saves of one flag keep it set until the last one ends.
  readonly #busy = new Map<SettingsBusyFlag, number>();

  readonly #operations: SettingsOperations = {
    changeFolder: () =>
      this.#save('changing', () => this.#client.chooseAndSetDownloadDir(), (s) => ({
        downloadLocationKind: s.downloadLocationKind,
      })),
    setMaxActive: (limit) =>
      this.#save('savingLimit', () => this.#client.setMaxActiveDownloads(limit), (s) => ({
        maxActiveDownloads: s.maxActiveDownloads,
      })),
    setGlobalLimit: (bps) =>
      this.#save('savingSpeed', () => this.#client.setGlobalDownloadLimit(bps), (s) => ({
        globalDownloadLimitBps: s.globalDownloadLimitBps,
      })),
    setPerHostLimit: (limit) =>
      this.#save('savingPerHost', () => this.#client.setPerHostDownloadLimit(limit), (s) => ({
        perHostDownloadLimit: s.perHostDownloadLimit,
      })),
    setNotification: (kind, enabled) =>
      this.#save('savingNotification', () => this.#client.setDownloadNotification(kind, enabled), (s) => ({
        notifyCompleted: s.notifyCompleted,
        notifyFailed: s.notifyFailed,
      })),
    setCompletionSound: (enabled) =>
      this.#save(null, () => this.#client.setCompletionSound(enabled), (s) => ({
        completionSound: s.completionSound,
        completionSoundVolume: s.completionSoundVolume,
      })),
    setCompletionSoundVolume: (volume) =>
      this.#save(null, () => this.#client.setCompletionSoundVolume(volume), (s) => ({
        completionSoundVolume: s.completionSoundVolume,
      })),
    // A failed test sound is said: the person pressed a button to hear something.
    playTestSound: () => this.#save(null, () => this.#client.playTestSound().then(() => null), () => ({})),
    setDownloadWindow: (mode, start, end) =>
      this.#answer('savingWindow', () => this.#client.setDownloadWindow(mode, start, end), windowFields),
    setProxy: (edit) => this.#answer('savingProxy', () => this.#client.setProxySettings(edit), (s) => ({ proxy: s.proxy })),
    reload: async () => {
      try {
        const settings = await this.#client.getSettings();
        this.#update(windowFields(settings));
      } catch (failure) {
        this.#update({ error: messageOf(failure) });
      }
    },
  };

  constructor(client: DownloadClient) {
    super(null as unknown as SettingsState);
    this.#client = client;
    this.#publishData();
  }

  /** Loads once per holder (a second attachment shares the first read). */
  attach(): () => void {
    const attachment = { alive: true };
    this.#load ??= this.#client.getSettings();
    this.#load.then(
      (settings) => {
        if (attachment.alive) this.#update({ ...allFields(settings), loading: false });
      },
      (failure: unknown) => {
        if (attachment.alive) this.#update({ error: messageOf(failure), loading: false });
      },
    );
    return () => {
      attachment.alive = false;
    };
  }

  #update(change: Partial<SettingsData>): void {
    this.#data = { ...this.#data, ...change };
    this.#publishData();
  }

  #publishData(): void {
    this.publish({ ...this.#data, ...this.#operations });
  }

  #setBusy(flag: SettingsBusyFlag | null, delta: 1 | -1): void {
    if (flag === null) return;
    const count = (this.#busy.get(flag) ?? 0) + delta;
    if (count > 0) this.#busy.set(flag, count);
    else this.#busy.delete(flag);
    this.#update({ [flag]: count > 0 });
  }

  /** A save whose failure goes to the panel's `error`; `null` answers change nothing. */
  async #save(
    flag: SettingsBusyFlag | null,
    call: () => Promise<Settings | null>,
    adopt: (settings: Settings) => Partial<SettingsData>,
  ): Promise<void> {
    this.#setBusy(flag, 1);
    this.#update({ error: null });
    try {
      const settings = await call();
      if (settings !== null) this.#update(adopt(settings));
    } catch (failure) {
      this.#update({ error: messageOf(failure) });
    } finally {
      this.#setBusy(flag, -1);
    }
  }

  /** A save whose refusal belongs beside its controls: handed back, `error` untouched. */
  async #answer(
    flag: SettingsBusyFlag,
    call: () => Promise<Settings>,
    adopt: (settings: Settings) => Partial<SettingsData>,
  ): Promise<string | null> {
    this.#setBusy(flag, 1);
    try {
      this.#update(adopt(await call()));
      return null;
    } catch (failure) {
      return messageOf(failure);
    } finally {
      this.#setBusy(flag, -1);
    }
  }
}
