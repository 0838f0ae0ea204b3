// The update notice, a manual check and the install of an offered update.
// Whether an update exists, is offered, was put off or refused is decided
// natively and arrives as the notice: this holder keeps no timer, no
// version comparison and no skip list.
import type { UpdateCheck, UpdateNotice } from '@qel/protocol';
import type { DownloadClient } from '../ipc/client.js';
import { Observable } from './holder.js';

export type UpdateInstall =
  | { state: 'idle' }
  | { state: 'installing'; version: string }
  | { state: 'failed'; version: string; message: string };

export type UpdateCheckPhase =
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'answered'; result: UpdateCheck }
  | { state: 'failed'; message: string };

export interface UpdateData {
  /** A single latest value: "none" until the first answer. */
  notice: UpdateNotice;
  install: UpdateInstall;
  check: UpdateCheckPhase;
}

export interface UpdateOperations {
  installNow(): Promise<void>;
  /** Puts this version off for a day; a failure reaches the caller. */
  remindLater(): Promise<void>;
  /** Never offers this version again; a failure reaches the caller. */
  skipThisVersion(): Promise<void>;
  checkNow(): Promise<void>;
}

export type UpdateState = UpdateData & UpdateOperations;

const INSTALL_FAILED = 'The update could not be installed.';
const CHECK_FAILED = 'Could not check for updates.';

// The holders work on any client, so a failure may be any value.
function failureText(failure: unknown, fallback: string): string {
  if (typeof failure === 'object' && failure !== null) {
    const { message } = failure as { message?: unknown };
    if (typeof message === 'string' && message !== '') return message;
  }
  return fallback;
}

export class UpdateHolder extends Observable<UpdateState> {
  readonly #client: DownloadClient;
  #data: UpdateData = { notice: { state: 'none' }, install: { state: 'idle' }, check: { state: 'idle' } };
  #noticeRead: Promise<UpdateNotice> | null = null;
  // Once an event or an explicit answer has set the notice, the first read's
  // answer is older than what is shown.
  #noticeSettled = false;

  readonly #operations: UpdateOperations = {
    installNow: () => this.#installNow(),
    remindLater: async () => this.#adoptNotice(await this.#client.remindAboutUpdateLater()),
    skipThisVersion: async () => this.#adoptNotice(await this.#client.skipPendingUpdate()),
    checkNow: () => this.#checkNow(),
  };

  constructor(client: DownloadClient) {
    super(null as unknown as UpdateState);
    this.#client = client;
    this.#publishData();
  }

  attach(): () => void {
    const attachment = { alive: true };
    const subscription = this.#client.onUpdateNotice((notice) => {
      if (attachment.alive) this.#adoptNotice(notice);
    });
    // A failed read leaves "none": what could not be asked offers nothing.
    this.#noticeRead ??= this.#client.updateNotice();
    this.#noticeRead.then(
      (notice) => {
        if (attachment.alive && !this.#noticeSettled) this.#adoptNotice(notice);
      },
      () => undefined,
    );
    return () => {
      attachment.alive = false;
      subscription();
    };
  }

  #update(change: Partial<UpdateData>): void {
    this.#data = { ...this.#data, ...change };
    this.#publishData();
  }

  #publishData(): void {
    this.publish({ ...this.#data, ...this.#operations });
  }

  #adoptNotice(notice: UpdateNotice): void {
    this.#noticeSettled = true;
    this.#update({ notice });
  }

  async #installNow(): Promise<void> {
    // The native side takes the pending update when an install starts, so a
    // second one would be refused anyway.
    if (this.#data.install.state === 'installing') return;
    const notice = this.#data.notice;
    if (notice.state !== 'available') return;
    const version = notice.version;
    this.#update({ install: { state: 'installing', version } });
    try {
      await this.#client.installUpdate();
    } catch (failure) {
      this.#update({ install: { state: 'failed', version, message: failureText(failure, INSTALL_FAILED) } });
      return;
    }
    // Success restarts the application; still running here proves nothing.
    this.#update({ install: { state: 'idle' } });
  }

  async #checkNow(): Promise<void> {
    this.#update({ check: { state: 'checking' } });
    try {
      const result = await this.#client.checkForUpdate();
      // A stale install failure goes away when the person asks again.
      this.#update({ check: { state: 'answered', result }, install: { state: 'idle' } });
    } catch (failure) {
      this.#update({ check: { state: 'failed', message: failureText(failure, CHECK_FAILED) } });
    }
  }
}
