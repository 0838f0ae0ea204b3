// The page's script bridge over the real native side without a window:
// `tavrine_headless --data-dir` reads one JSON command a line and writes
// answers, rejections and events as JSON lines. Every call runs on its own
// native thread ("async"), so calls overlap as the page's do.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import type { ScriptBridge } from '../../src/ipc/bridge.js';

const ROOT = resolve(import.meta.dirname, '../../../..');

/** The harness of the plain build, or the one `TAVRINE_HEADLESS` names. */
export const HEADLESS = process.env.TAVRINE_HEADLESS ?? join(ROOT, 'build/test/apps/desktop/native/harness/tavrine_headless');
export const headlessBuilt = existsSync(HEADLESS);

export class HeadlessBridge implements ScriptBridge {
  readonly #child: ChildProcessWithoutNullStreams;
  readonly #dir: string;
  readonly #waiting = new Map<number, { resolve(answer: unknown): void; reject(rejection: unknown): void }>();
  readonly #listeners = new Map<string, Set<(payload: unknown) => void>>();
  #next = 1;
  readonly stderr: string[] = [];

  constructor() {
    this.#dir = mkdtempSync(join(tmpdir(), 'tavrine-client-'));
    // A runtime folder of its own: the browser endpoint's socket lives there,
    // and must not meet a running copy's.
    const runtime = join(this.#dir, 'runtime');
    mkdirSync(runtime);
    chmodSync(runtime, 0o700);
    this.#child = spawn(HEADLESS, ['--data-dir', join(this.#dir, 'data'), '--folder', join(this.#dir, 'downloads')], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { ...process.env, TAVRINE_LOG: 'warn', XDG_RUNTIME_DIR: runtime },
    });
    this.#child.stderr.on('data', (chunk: Buffer) => this.stderr.push(chunk.toString()));
    createInterface({ input: this.#child.stdout }).on('line', (line) => this.#read(line));
    this.#child.on('exit', () => {
      for (const call of this.#waiting.values()) call.reject('the native side ended');
      this.#waiting.clear();
    });
  }

  #read(line: string): void {
    const message = JSON.parse(line) as { id?: number; answer?: unknown; rejection?: unknown; event?: string; payload?: unknown };
    if (typeof message.event === 'string') {
      for (const listener of [...(this.#listeners.get(message.event) ?? [])]) listener(message.payload);
      return;
    }
    if (typeof message.id !== 'number') return;
    const call = this.#waiting.get(message.id);
    this.#waiting.delete(message.id);
    if (call === undefined) return;
    if ('rejection' in message) call.reject(message.rejection);
    else call.resolve(message.answer);
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    const id = this.#next++;
    return new Promise((resolve, reject) => {
      this.#waiting.set(id, { resolve, reject });
      const line: Record<string, unknown> = { cmd, id, async: true };
      if (args !== undefined) line.args = args;
      this.#child.stdin.write(`${JSON.stringify(line)}\n`);
    });
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    let set = this.#listeners.get(event);
    if (set === undefined) {
      set = new Set();
      this.#listeners.set(event, set);
    }
    const own = (payload: unknown) => handler(payload);
    set.add(own);
    return Promise.resolve(() => {
      set.delete(own);
    });
  }

  /** Ends the native side (the end of its input ends it at once) and removes its folders. */
  async close(): Promise<void> {
    const exited = new Promise<void>((done) => {
      if (this.#child.exitCode !== null || this.#child.signalCode !== null) done();
      else this.#child.once('exit', () => done());
    });
    this.#child.stdin.end();
    const timer = setTimeout(() => this.#child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
    rmSync(this.#dir, { recursive: true, force: true });
  }
}
