// The download list while the queue moves: 2,000 downloads (8 running, 400
// queued, the rest finished), live updates for the running rows, and 16
// downloads a second finishing while the next queued one starts (each start
// asks for a silent re-read). The synthetic side answers a list read after
// 55 ms, as the native side does for 2,000 rows. Reports the list reads,
// how late a 50 ms page timer fires, and how long a click takes to show.
// BENCH_STARTS=0 leaves out the starts; BENCH_PROFILE=1 prints a profile.
import { expect, it } from 'vitest';
import { heaviestFunctions, openBuiltPage, quantile } from './builtPage';

const COUNT = 2000;
const DURATION_MS = Number(process.env.BENCH_DURATION_MS ?? 15_000);

function installSide({ count }: { count: number }): void {
  const hex = (n: number, width: number) => n.toString(16).padStart(width, '0');
  const idOf = (i: number) => `00000000-0000-4000-8000-${hex(i, 12)}`;
  const base = Date.UTC(2026, 0, 1);
  const records = Array.from({ length: count }, (_, i) => ({
    id: idOf(i),
    displayName: `file-${String(i).padStart(5, '0')}.bin`,
    host: `host${i % 40}.example`,
    displayUrl: `https://host${i % 40}.example/files/${i}`,
    status: i < 8 ? 'downloading' : i < 408 ? 'queued' : 'completed',
    createdAt: base + (count - i) * 1000,
    updatedAt: base + (count - i) * 1000,
    expectedSize: 100_000_000,
    downloadedBytes: 0,
    lastError: null,
    queuePriority: 'normal',
    queueRank: i < 8 || i >= 408 ? null : i - 7,
    presentationKind: 'unknown',
    scheduledStartAt: null,
    retry: null,
    recovery: null,
  }));
  let reads = 0;
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const answers: Record<string, unknown> = {
    get_settings: { schedulerRunning: true, downloadWindowMode: 'off', proxy: { activeMode: 'direct', savedMode: 'direct' } },
    update_notice: { state: 'none' },
    macos_install_state: null,
  };
  (window as unknown as { __TAVRINE__: unknown }).__TAVRINE__ = {
    invoke(cmd: string, args?: { request?: { filename?: string } }) {
      if (cmd === 'get_file_type_icon') {
        const name = args?.request?.filename ?? '';
        return Promise.resolve({ key: `${name}|16|bench`, format: 'png', data: '', native: false });
      }
      if (cmd === 'list_downloads') {
        reads += 1;
        const text = JSON.stringify(records);
        return new Promise((resolve) => setTimeout(() => resolve(JSON.parse(text)), 55));
      }
      return Promise.resolve(answers[cmd] === undefined ? null : JSON.parse(JSON.stringify(answers[cmd])));
    },
    listen(event: string, handler: (payload: unknown) => void) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return Promise.resolve(() => set!.delete(handler));
    },
  };
  const emit = (payload: unknown) => {
    for (const handler of [...(listeners.get('download:update') ?? [])]) handler(payload);
  };
  const live = (i: number, status: string, bytes: number) => ({
    id: idOf(i),
    status,
    downloadedBytes: bytes,
    expectedSize: 100_000_000,
    speedBps: 480_000,
    etaSeconds: 100,
    elapsedMs: 0,
    lastError: null,
    displayName: null,
    segmentationMode: 'none',
    activeSegmentCount: 0,
    adaptiveTarget: null,
  });
  let next = 8;
  const running = [0, 1, 2, 3, 4, 5, 6, 7];
  (window as unknown as { __bench: unknown }).__bench = {
    reads: () => reads,
    idOf,
    // One live event for row k of the 8, or one row leaving the queue.
    progress(k: number, bytes: number) {
      emit(live(running[k]!, 'downloading', bytes));
    },
    start() {
      if (next >= 408) return;
      const k = next % 8;
      const done = running[k]!;
      records[done]!.status = 'completed';
      emit(live(done, 'completed', 100_000_000));
      const i = next++;
      running[k] = i;
      records[i]!.status = 'downloading';
      records[i]!.queueRank = null;
      for (const r of records) if (r.queueRank !== null) r.queueRank -= 1;
      emit(live(i, 'downloading', 0));
    },
  };
}

it('keeps the list responsive while 16 downloads a second finish and the next starts', async () => {
  const { url, browser, close } = await openBuiltPage();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(installSide, { count: COUNT });
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(url);
    await page.waitForFunction((n) => document.querySelectorAll('.dl-row').length === n, COUNT, { timeout: 60_000 });
    await page.waitForTimeout(500);
    const cdp = process.env.BENCH_PROFILE === '1' ? await context.newCDPSession(page) : null;
    if (cdp) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    const run = await page.evaluate(async ({ durationMs, starts }) => {
      const bench = (window as unknown as {
        __bench: { reads(): number; idOf(i: number): string; progress(k: number, b: number): void; start(): void };
      }).__bench;
      const readsBefore = bench.reads();
      const start = performance.now();
      let running = true;
      const late: number[] = [];
      const tick = () => {
        const asked = performance.now();
        setTimeout(() => {
          late.push(performance.now() - asked - 50);
          if (running) tick();
        }, 50);
      };
      tick();
      let n = 0;
      const events = async () => {
        while (running) {
          // 80 live events and 16 completions with a start each a second.
          if (starts && n % 6 === 0) bench.start();
          else bench.progress(n % 8, n * 1000);
          n += 1;
          const wait = start + n * (1000 / 96) - performance.now();
          await new Promise((resolve) => setTimeout(resolve, Math.max(0, wait)));
        }
      };
      const clicks: number[] = [];
      const clicking = async () => {
        let k = 20;
        while (running) {
          await new Promise((resolve) => setTimeout(resolve, 400));
          const row = document.querySelector<HTMLElement>(`.dl-row[data-id="${bench.idOf(k)}"]`);
          k = k === 20 ? 21 : 20;
          if (row === null) continue;
          const t0 = performance.now();
          row.click();
          while (row.getAttribute('aria-selected') !== 'true') await new Promise((resolve) => requestAnimationFrame(resolve));
          // Until the frame that shows it.
          await new Promise((resolve) => requestAnimationFrame(resolve));
          clicks.push(performance.now() - t0);
        }
      };
      const done = Promise.all([events(), clicking()]);
      await new Promise((resolve) => setTimeout(resolve, durationMs));
      running = false;
      await done;
      return { seconds: (performance.now() - start) / 1000, events: n, reads: bench.reads() - readsBefore, late, clicks };
    }, { durationMs: DURATION_MS, starts: process.env.BENCH_STARTS !== '0' });
    if (cdp) {
      console.log(await heaviestFunctions(cdp, 25));
    }
    const f = (x: number) => x.toFixed(1);
    console.log(
      [
        `queue re-reads: ${COUNT} rows, ${run.events} events in ${f(run.seconds)} s`,
        `list reads         ${run.reads} (${f(run.reads / run.seconds)}/s; at 55 ms each, ${f((run.reads * 55) / (run.seconds * 10))} % of the time)`,
        `50 ms timer late   median ${f(quantile(run.late, 0.5))} ms   p95 ${f(quantile(run.late, 0.95))} ms   max ${f(Math.max(...run.late))} ms`,
        `click to shown     median ${f(quantile(run.clicks, 0.5))} ms   p95 ${f(quantile(run.clicks, 0.95))} ms   max ${f(Math.max(...run.clicks))} ms (${run.clicks.length} clicks)`,
      ].join('\n'),
    );
    expect(errors).toEqual([]);
  } finally {
    await close();
  }
});
