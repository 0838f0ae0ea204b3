// A script bridge whose answers and events the test controls. A command is
// answered by the handler set for it with `answer`; without one, the call
// waits until the test settles it through `next(cmd)`. Listener
// registrations complete at once unless `holdRegistrations` is set, then
// they wait for `completeRegistrations` or `failRegistrations`.
import type { ScriptBridge } from '../../src/ipc/bridge.js';

export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
  resolve(answer: unknown): void;
  reject(rejection: unknown): void;
  settled: boolean;
}

type Handler = (args: Record<string, unknown> | undefined) => unknown;

interface Registration {
  event: string;
  handler: (payload: unknown) => void;
  resolve(unlisten: () => void): void;
  reject(reason: unknown): void;
}

export class FakeBridge implements ScriptBridge {
  readonly calls: Call[] = [];
  readonly #handlers = new Map<string, Handler>();
  readonly #listeners = new Map<string, Set<(payload: unknown) => void>>();
  holdRegistrations = false;
  readonly #waiting: Registration[] = [];
  removed = 0;

  /** Answers every later call of `cmd` with the handler's value (a throw or rejection rejects). */
  answer(cmd: string, handler: Handler | unknown): this {
    this.#handlers.set(cmd, typeof handler === 'function' ? (handler as Handler) : () => handler);
    return this;
  }

  /** Lets later calls of `cmd` wait for the test again. */
  hold(cmd: string): this {
    this.#handlers.delete(cmd);
    return this;
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const call: Call = {
        cmd,
        args,
        settled: false,
        resolve: (answer) => {
          call.settled = true;
          resolve(answer);
        },
        reject: (rejection) => {
          call.settled = true;
          reject(rejection);
        },
      };
      this.calls.push(call);
      const handler = this.#handlers.get(cmd);
      if (handler === undefined) return;
      try {
        Promise.resolve(handler(args)).then(call.resolve, call.reject);
      } catch (thrown) {
        call.reject(thrown);
      }
    });
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    return new Promise((resolve, reject) => {
      const registration: Registration = { event, handler, resolve, reject };
      if (this.holdRegistrations) this.#waiting.push(registration);
      else this.#register(registration);
    });
  }

  #register(registration: Registration): void {
    let set = this.#listeners.get(registration.event);
    if (set === undefined) {
      set = new Set();
      this.#listeners.set(registration.event, set);
    }
    const own = registration.handler;
    set.add(own);
    let done = false;
    registration.resolve(() => {
      if (done) return;
      done = true;
      this.removed += 1;
      set.delete(own);
    });
  }

  completeRegistrations(): void {
    for (const registration of this.#waiting.splice(0)) this.#register(registration);
  }

  failRegistrations(reason: unknown = 'listen refused'): void {
    for (const registration of this.#waiting.splice(0)) registration.reject(reason);
  }

  get waitingRegistrations(): number {
    return this.#waiting.length;
  }

  listenerCount(event: string): number {
    return this.#listeners.get(event)?.size ?? 0;
  }

  /** Delivers one event to every registered listener, in registration order. */
  emit(event: string, payload: unknown): void {
    for (const listener of [...(this.#listeners.get(event) ?? [])]) listener(payload);
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  /** The oldest unsettled call of `cmd`; fails the test when there is none. */
  next(cmd: string): Call {
    const call = this.calls.find((c) => c.cmd === cmd && !c.settled);
    if (call === undefined) throw new Error(`no waiting call of ${cmd}`);
    return call;
  }
}

/** Lets every promise callback queued so far run. */
export async function flush(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
