// The download list under live updates, in Debian's Chromium: 5,000
// downloads, of which 8 receive "download:update" ten times a second each
// for 30 s. Reports the script time per event (from the event's delivery to
// the end of the task that drew it), the time between animation frames,
// the main thread's work per event by Chromium's own counters, how many
// rows each event touched in the document, and the JavaScript heap after a
// collection at the start and at the end.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';
import { REPO_ROOT } from '../../apps/desktop/test/browser/support/paths';
import { heaviestFunctions, openBuiltPage, quantile } from './builtPage';
import { installSyntheticSide } from './syntheticSide';

const COUNT = 5000;
// Four rows on screen and four far below it.
const LIVE = [0, 3, 7, 12, 1000, 2500, 4000, 4999];
const PER_ROW_HZ = 10;
const DURATION_MS = Number(process.env.BENCH_DURATION_MS ?? 30_000);
const OUT = join(REPO_ROOT, 'build/artifacts/bench');

it('draws 8 live rows of 5,000 at 10 updates a second each', async () => {
  const { url, browser, close } = await openBuiltPage();
  try {
    const context = await browser.newContext({
      viewport: { width: 1280, height: 800 },
      reducedMotion: process.env.BENCH_REDUCED_MOTION === '1' ? 'reduce' : 'no-preference',
    });
    await context.addInitScript(installSyntheticSide, { count: COUNT, live: LIVE });
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await cdp.send('HeapProfiler.enable');

    const loadStart = Date.now();
    await page.goto(url);
    await page.waitForFunction((n) => document.querySelectorAll('.dl-row').length === n, COUNT, { timeout: 60_000 });
    const firstListMs = Date.now() - loadStart;
    await page.waitForTimeout(1000);

    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      return ((await cdp.send('Runtime.getHeapUsage')) as { usedSize: number }).usedSize;
    };
    const metrics = async () =>
      Object.fromEntries(
        ((await cdp.send('Performance.getMetrics')) as { metrics: { name: string; value: number }[] }).metrics.map((m) => [
          m.name,
          m.value,
        ]),
      );
    const heapStart = await heap();
    const before = await metrics();
    const tracing = process.env.BENCH_TRACE === '1';
    const traceEvents: { name: string; dur?: number; ph: string; tid: number }[] = [];
    const profiling = process.env.BENCH_PROFILE === '1';
    if (profiling) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
      await cdp.send('Profiler.start');
    }
    if (tracing) {
      cdp.on('Tracing.dataCollected', (data) => {
        traceEvents.push(...(data.value as unknown as typeof traceEvents));
      });
      await cdp.send('Tracing.start', { categories: 'devtools.timeline,blink,cc,v8', transferMode: 'ReportEvents' });
    }

    const run = await page.evaluate(
      async ({ live, hz, durationMs }) => {
        const bench = (window as unknown as {
          __bench: { idOf(i: number): string; expectedSizeOf(i: number): number; emit(e: string, p: unknown): void };
        }).__bench;
        const body = document.querySelector('.dl-tbody')!;
        let delivered: MutationRecord[] = [];
        const observer = new MutationObserver((records) => delivered.push(...records));
        observer.observe(body, { subtree: true, childList: true, attributes: true, characterData: true });
        const rowsTouched = (): number => {
          const rows = new Set<Element>();
          const records = [...delivered, ...observer.takeRecords()];
          delivered = [];
          for (const record of records) {
            const node = record.target instanceof Element ? record.target : record.target.parentElement;
            rows.add(node?.closest('.dl-row') ?? body);
          }
          return rows.size;
        };
        const frames: number[] = [];
        let running = true;
        let last = 0;
        const onFrame = (t: number) => {
          if (last !== 0) frames.push(t - last);
          last = t;
          if (running) requestAnimationFrame(onFrame);
        };
        requestAnimationFrame(onFrame);
        // The list draws in microtasks queued by the event; these run after them.
        const afterMicrotasks = async () => {
          for (let i = 0; i < 3; i += 1) await new Promise<void>((resolve) => queueMicrotask(resolve));
        };
        const channel = new MessageChannel();
        // Runs at the next task: after a frame, when one was due meanwhile.
        const afterTask = () =>
          new Promise<void>((resolve) => {
            channel.port1.onmessage = () => resolve();
            channel.port2.postMessage(0);
          });
        const period = 1000 / (hz * live.length);
        const bytes = live.map(() => 0);
        const scriptMs: number[] = [];
        const toNextTaskMs: number[] = [];
        const touched: number[] = [];
        const start = performance.now();
        let n = 0;
        while (performance.now() - start < durationMs) {
          const k = n % live.length;
          const i = live[k]!;
          const size = bench.expectedSizeOf(i);
          bytes[k] = Math.min(size, bytes[k]! + 48_000 + (n % 7) * 1000);
          const payload = {
            id: bench.idOf(i),
            status: 'downloading',
            downloadedBytes: bytes[k],
            expectedSize: size,
            speedBps: 480_000 + (n % 13) * 1000,
            etaSeconds: Math.round((size - bytes[k]!) / 480_000),
            elapsedMs: Math.round(performance.now() - start),
            lastError: null,
            displayName: null,
            segmentationMode: k % 2 === 0 ? 'adaptive' : 'none',
            activeSegmentCount: k % 2 === 0 ? 1 + (n % 4) : 0,
            adaptiveTarget: k % 2 === 0 ? 4 : null,
          };
          const t0 = performance.now();
          bench.emit('download:update', payload);
          await afterMicrotasks();
          scriptMs.push(performance.now() - t0);
          await afterTask();
          toNextTaskMs.push(performance.now() - t0);
          touched.push(rowsTouched());
          n += 1;
          const wait = start + n * period - performance.now();
          if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
        }
        running = false;
        observer.disconnect();
        return { events: n, seconds: (performance.now() - start) / 1000, scriptMs, toNextTaskMs, touched, frames };
      },
      { live: LIVE, hz: PER_ROW_HZ, durationMs: DURATION_MS },
    );

    const after = await metrics();
    if (profiling) {
      console.log(await heaviestFunctions(cdp, 40));
    }
    if (tracing) {
      const done = new Promise<void>((resolve) => cdp.once('Tracing.tracingComplete', () => resolve()));
      await cdp.send('Tracing.end');
      await done;
      const totals = new Map<string, number>();
      for (const e of traceEvents) if (e.ph === 'X' && e.dur) totals.set(`${e.tid} ${e.name}`, (totals.get(`${e.tid} ${e.name}`) ?? 0) + e.dur / 1000);
      console.log([...totals.entries()].sort((a, b) => b[1] - a[1]).slice(0, 40).map(([k, v]) => `${v.toFixed(0).padStart(8)} ms  ${k}`).join('\n'));
    }
    const heapEnd = await heap();
    const perEvent = (name: string) => ((after[name]! - before[name]!) * 1000) / run.events;
    const report = {
      rows: COUNT,
      liveRows: LIVE.length,
      perRowHz: PER_ROW_HZ,
      seconds: Number(run.seconds.toFixed(1)),
      events: run.events,
      firstListMs,
      scriptPerEventMs: { median: quantile(run.scriptMs, 0.5), p95: quantile(run.scriptMs, 0.95), max: Math.max(...run.scriptMs) },
      toNextTaskMs: { median: quantile(run.toNextTaskMs, 0.5), p95: quantile(run.toNextTaskMs, 0.95) },
      frameMs: { median: quantile(run.frames, 0.5), p95: quantile(run.frames, 0.95), frames: run.frames.length },
      chromiumPerEventMs: {
        script: perEvent('ScriptDuration'),
        styleRecalc: perEvent('RecalcStyleDuration'),
        layout: perEvent('LayoutDuration'),
        task: perEvent('TaskDuration'),
      },
      rowsTouchedPerEvent: { max: Math.max(...run.touched), mean: run.touched.reduce((a, b) => a + b, 0) / run.touched.length },
      heapMiB: { start: heapStart / 2 ** 20, end: heapEnd / 2 ** 20, growth: (heapEnd - heapStart) / 2 ** 20 },
    };
    mkdirSync(OUT, { recursive: true });
    writeFileSync(join(OUT, 'download-list.json'), JSON.stringify(report, null, 2));
    const f = (x: number) => x.toFixed(3);
    console.log(
      [
        `download list: ${COUNT} rows, ${LIVE.length} live at ${PER_ROW_HZ}/s each, ${report.seconds} s, ${run.events} events (first list drawn in ${firstListMs} ms)`,
        `script per event   median ${f(report.scriptPerEventMs.median)} ms   p95 ${f(report.scriptPerEventMs.p95)} ms   max ${f(report.scriptPerEventMs.max)} ms`,
        `to the next task   median ${f(report.toNextTaskMs.median)} ms   p95 ${f(report.toNextTaskMs.p95)} ms`,
        `frame interval     median ${f(report.frameMs.median)} ms   p95 ${f(report.frameMs.p95)} ms   (${report.frameMs.frames} frames)`,
        `main thread/event  script ${f(report.chromiumPerEventMs.script)} ms   style ${f(report.chromiumPerEventMs.styleRecalc)} ms   layout ${f(report.chromiumPerEventMs.layout)} ms   all tasks ${f(report.chromiumPerEventMs.task)} ms`,
        `rows touched/event max ${report.rowsTouchedPerEvent.max}   mean ${report.rowsTouchedPerEvent.mean.toFixed(2)}`,
        `heap               start ${report.heapMiB.start.toFixed(1)} MiB   end ${report.heapMiB.end.toFixed(1)} MiB   growth ${report.heapMiB.growth.toFixed(2)} MiB`,
      ].join('\n'),
    );
    expect(errors).toEqual([]);
    // An event reaches its own row only.
    expect(report.rowsTouchedPerEvent.max).toBe(1);
  } finally {
    await close();
  }
});
