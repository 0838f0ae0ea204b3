// What both list benchmarks share: the built page served over loopback with
// the frame's security policy, Debian's Chromium to open it, quantiles and
// the script profile's summary.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { chromium, type Browser, type CDPSession } from 'playwright-core';
import { loadEmbeddedFiles, serve } from '../../apps/desktop/test/browser/support/serving';
import { DIST } from '../../apps/desktop/test/browser/support/paths';

export interface BuiltPage {
  url: string;
  browser: Browser;
  close(): Promise<void>;
}

/** Serves the build (`BENCH_DIST` or the interface's own) and starts Chromium. */
export async function openBuiltPage(): Promise<BuiltPage> {
  const embedded = loadEmbeddedFiles(process.env.BENCH_DIST ?? DIST);
  const server: Server = createServer((req, res) => {
    const served = serve(embedded, new URL(req.url ?? '/', 'http://127.0.0.1').pathname);
    res.writeHead(served.status, served.headers).end(served.body);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  return {
    url,
    browser,
    async close() {
      await browser.close();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}

/** The q-quantile of `values`, interpolated; NaN when there are none. */
export function quantile(values: number[], q: number): number {
  if (values.length === 0) return Number.NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const at = (sorted.length - 1) * q;
  const lo = Math.floor(at);
  const hi = Math.ceil(at);
  return sorted[lo]! + (sorted[hi]! - sorted[lo]!) * (at - lo);
}

/** Stops the script profiler and lists its `count` heaviest functions by self time. */
export async function heaviestFunctions(cdp: CDPSession, count: number): Promise<string> {
  const { profile } = (await cdp.send('Profiler.stop')) as {
    profile: {
      nodes: { id: number; callFrame: { functionName: string; url: string; lineNumber: number } }[];
      samples: number[];
      timeDeltas: number[];
    };
  };
  const self = new Map<number, number>();
  profile.samples.forEach((id, i) => self.set(id, (self.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0)));
  const byName = new Map<string, number>();
  for (const node of profile.nodes) {
    const key = `${node.callFrame.functionName || '(anon)'} ${node.callFrame.url.split('/').pop()}:${node.callFrame.lineNumber}`;
    byName.set(key, (byName.get(key) ?? 0) + (self.get(node.id) ?? 0) / 1000);
  }
  return [...byName.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, count)
    .map(([k, v]) => `${v.toFixed(0).padStart(8)} ms  ${k}`)
    .join('\n');
}
