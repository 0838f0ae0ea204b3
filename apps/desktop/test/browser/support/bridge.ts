// The browser test bridge: the real native side (tavrine_headless
// --data-dir) behind the same page-side object the window gives the page,
// window.__TAVRINE__. This server serves the built page as the frame does
// and relays over loopback: a page posts its calls and receives, on one
// event stream in the order the service wrote them, both the answers and
// the events.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync, chmodSync, readFileSync, existsSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { LineProcess } from './lines';
import { DIST, headlessProgram } from './paths';
import { loadEmbeddedFiles, serve, type EmbeddedFiles } from './serving';

export type Outcome = { ok: true; value: unknown } | { ok: false; rejection: unknown };

export interface InvokeRecord {
  readonly cmd: string;
  readonly args: unknown;
  /** Whether the page sent it (else the test itself). */
  readonly fromPage: boolean;
  outcome?: Outcome;
}

export interface Bridge {
  /** The page's address. */
  readonly url: string;
  /** Every command that reached the bridge, in arrival order, with its outcome once answered. */
  readonly invokes: InvokeRecord[];
  /** Every event the service wrote. */
  readonly events: { event: string; payload: unknown }[];
  /** How often the page called frontend_ready, which the window answers (there is no window here). */
  readonly frontendReadyCalls: () => number;
  /** Pages opened by xdg-open, which the service runs for the opener commands (a stand-in here). */
  readonly openedPages: () => string[];
  readonly dataDir: string;
  readonly downloadDir: string;
  /** A folder of the test's own beside the service's, for files the test writes. */
  readonly scratchDir: string;
  /**
   * What the next folder or file picker the native side shows will answer:
   * a path (as chosen), null (cancelled) or "closed" (ended without an
   * answer). There is no desktop to show a dialog on; the service reads the
   * answer and goes on as with a real choice. Unanswered, a picker cancels.
   */
  answerNextPick(answer: string | null | 'closed'): void;
  /**
   * Ends the service and starts it again on the same data, as closing and
   * opening the application does. Calls in flight are dropped; the page
   * should be reloaded afterwards.
   */
  restart(): Promise<void>;
  /** A command sent by the test itself, straight to the service. */
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  /** Waits until the recorded invokes satisfy `predicate`. */
  waitFor(predicate: (invokes: readonly InvokeRecord[]) => boolean, timeoutMs?: number): Promise<void>;
  close(): Promise<void>;
}

export const PAGE_BRIDGE_PATH = '/__bridge';

type ServiceLine = { id?: number; answer?: unknown; rejection?: unknown; event?: string; payload?: unknown };

export async function startBridge(options: { dist?: string } = {}): Promise<Bridge> {
  const embedded: EmbeddedFiles = loadEmbeddedFiles(options.dist ?? DIST);
  const root = mkdtempSync(join(tmpdir(), 'tavrine-browser-'));
  const dataDir = join(root, 'data');
  const downloadDir = join(root, 'downloads');
  const stubs = join(root, 'bin');
  const openedLog = join(root, 'opened.txt');
  const pickerAnswers = join(root, 'picker-answer.txt');
  const scratchDir = join(root, 'scratch');
  mkdirSync(downloadDir, { recursive: true });
  mkdirSync(scratchDir, { recursive: true });
  mkdirSync(stubs, { recursive: true });
  // The opener's launcher: records what the service asked it to open
  // instead of starting a browser on the test machine.
  writeFileSync(join(stubs, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLog}'\n`);
  chmodSync(join(stubs, 'xdg-open'), 0o755);

  const env: NodeJS.ProcessEnv = { ...process.env, PATH: `${stubs}:${process.env.PATH ?? ''}` };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  env.XDG_CONFIG_HOME = join(root, 'config');
  env.XDG_DATA_HOME = join(root, 'share');
  // The browser endpoint's socket lives here: services started side by side
  // must not meet there.
  env.XDG_RUNTIME_DIR = join(root, 'runtime');
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const startService = () =>
    new LineProcess(headlessProgram(), ['--data-dir', dataDir, '--folder', downloadDir, '--picker-answers', pickerAnswers], {
      env,
    });
  let service = startService();

  const invokes: InvokeRecord[] = [];
  const events: { event: string; payload: unknown }[] = [];
  const streams = new Map<string, ServerResponse>();
  const pending = new Map<number, (outcome: Outcome) => void>();
  let nextId = 1;
  let readyCalls = 0;

  const push = (res: ServerResponse, message: unknown) => res.write(`data: ${JSON.stringify(message)}\n\n`);

  const onServiceLine = (raw: unknown) => {
    const line = raw as ServiceLine;
    if (typeof line.event === 'string') {
      events.push({ event: line.event, payload: line.payload });
      for (const res of streams.values()) push(res, { kind: 'event', event: line.event, payload: line.payload });
      return true;
    }
    if (typeof line.id === 'number' && pending.has(line.id)) {
      const settle = pending.get(line.id)!;
      pending.delete(line.id);
      settle('answer' in line ? { ok: true, value: line.answer ?? null } : { ok: false, rejection: line.rejection });
      return true;
    }
    return false;
  };
  service.onLine = onServiceLine;

  const call = (cmd: string, args: unknown, fromPage: boolean): Promise<Outcome> => {
    const record: InvokeRecord = { cmd, args, fromPage };
    invokes.push(record);
    const settle = (outcome: Outcome) => {
      record.outcome = outcome;
      return outcome;
    };
    // The window answers this one itself: it shows the window.
    if (cmd === 'frontend_ready') {
      readyCalls += 1;
      return Promise.resolve(settle({ ok: true, value: null }));
    }
    const id = nextId++;
    return new Promise<Outcome>((resolve) => {
      pending.set(id, (outcome) => resolve(settle(outcome)));
      // Calls overlap, as the window runs each as a task of its own.
      service.send({ cmd, ...(args === undefined || args === null ? {} : { args }), id, async: true });
    });
  };

  const readBody = (req: IncomingMessage) =>
    new Promise<string>((resolve, reject) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (chunk: string) => (body += chunk));
      req.on('end', () => resolve(body));
      req.on('error', reject);
    });

  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    if (url.pathname === `${PAGE_BRIDGE_PATH}/events`) {
      const client = url.searchParams.get('client') ?? '';
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store', connection: 'keep-alive' });
      res.write(': open\n\n');
      streams.set(client, res);
      req.on('close', () => streams.get(client) === res && streams.delete(client));
      return;
    }
    if (url.pathname === `${PAGE_BRIDGE_PATH}/invoke` && req.method === 'POST') {
      void readBody(req).then(async (text) => {
        const { client, id, cmd, args } = JSON.parse(text) as { client: string; id: number; cmd: string; args: unknown };
        res.writeHead(204).end();
        const outcome = await call(cmd, args, true);
        const stream = streams.get(client);
        if (stream) push(stream, { kind: 'answer', id, ...outcome });
      });
      return;
    }
    const served = serve(embedded, url.pathname);
    res.writeHead(served.status, served.headers).end(served.body);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;

  const bridge: Bridge = {
    url: `http://127.0.0.1:${port}/`,
    invokes,
    events,
    dataDir,
    downloadDir,
    scratchDir,
    answerNextPick(answer) {
      if (answer === null) rmSync(pickerAnswers, { force: true });
      else writeFileSync(pickerAnswers, answer);
    },
    async restart() {
      await service.close();
      for (const [id, settle] of pending) {
        pending.delete(id);
        settle({ ok: false, rejection: 'the service was restarted' });
      }
      service = startService();
      service.onLine = onServiceLine;
    },
    frontendReadyCalls: () => readyCalls,
    openedPages: () => (existsSync(openedLog) ? readFileSync(openedLog, 'utf8').split('\n').filter(Boolean) : []),
    async invoke(cmd, args) {
      const outcome = await call(cmd, args, false);
      if (!outcome.ok) throw outcome.rejection;
      return outcome.value;
    },
    async waitFor(predicate, timeoutMs = 15_000) {
      const until = Date.now() + timeoutMs;
      while (!predicate(invokes)) {
        if (Date.now() > until) throw new Error(`waited ${timeoutMs} ms: ${JSON.stringify(invokes.map((i) => i.cmd))}`);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
    async close() {
      for (const res of streams.values()) res.end();
      streams.clear();
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
      await service.close();
      rmSync(root, { recursive: true, force: true });
    },
  };
  return bridge;
}
