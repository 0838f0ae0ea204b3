import { spawn, type ChildProcessWithoutNullStreams, type SpawnOptionsWithoutStdio } from 'node:child_process';
import { createInterface } from 'node:readline';

/** A child process spoken to in JSON lines; stops by itself when its owner closes it or after `limitMs`. */
export class LineProcess {
  readonly child: ChildProcessWithoutNullStreams;
  readonly stderr: string[] = [];
  private readonly waiting: ((line: unknown) => void)[] = [];
  private readonly unclaimed: unknown[] = [];
  private readonly killer: NodeJS.Timeout;
  onLine: ((line: unknown) => boolean) | null = null;

  constructor(program: string, args: string[], options: SpawnOptionsWithoutStdio & { limitMs?: number } = {}) {
    this.child = spawn(program, args, { ...options, stdio: 'pipe' });
    createInterface({ input: this.child.stdout }).on('line', (text) => {
      let line: unknown;
      try {
        line = JSON.parse(text);
      } catch {
        return;
      }
      if (this.onLine?.(line)) return;
      const next = this.waiting.shift();
      if (next) next(line);
      else this.unclaimed.push(line);
    });
    createInterface({ input: this.child.stderr }).on('line', (text) => this.stderr.push(text));
    // Every test process stops by itself.
    this.killer = setTimeout(() => this.child.kill('SIGKILL'), options.limitMs ?? 10 * 60_000);
    this.killer.unref();
  }

  send(line: unknown): void {
    this.child.stdin.write(JSON.stringify(line) + '\n');
  }

  /** The next line that no handler took. */
  next(timeoutMs = 15_000): Promise<unknown> {
    const ready = this.unclaimed.shift();
    if (ready !== undefined) return Promise.resolve(ready);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no line within ${timeoutMs} ms`)), timeoutMs);
      this.waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  }

  /** Ends the input (the services end at once on that) and waits for the exit, killing it if it lingers. */
  async close(): Promise<void> {
    clearTimeout(this.killer);
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise<void>((resolve) => this.child.once('exit', () => resolve()));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5_000);
    await exited;
    clearTimeout(timer);
  }
}
