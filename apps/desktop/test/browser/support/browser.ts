import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { PAGE_BRIDGE_PATH, startBridge, type Bridge } from './bridge';
import { installPageBridge } from './pageBridge';
import { ARTIFACTS } from './paths';

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: FLAGS, timeout: 30_000 });
}

export interface Problems {
  /** Console errors and uncaught page errors. */
  readonly errors: string[];
  /** Content security policy violations the page reported. */
  readonly violations: string[];
}

export interface Session {
  readonly bridge: Bridge;
  readonly context: BrowserContext;
  readonly page: Page;
  readonly problems: Problems;
  close(): Promise<void>;
}

export interface SessionOptions {
  colorScheme?: 'light' | 'dark';
  reducedMotion?: 'reduce' | 'no-preference';
  /** Local storage set before the page's first script runs. */
  storage?: Record<string, string>;
  viewport?: { width: number; height: number };
  /** Device pixels per CSS pixel, as on a scaled display. */
  deviceScaleFactor?: number;
  /** The page's local time zone, as an IANA name. */
  timezoneId?: string;
  bridge?: Bridge;
}

/** A fresh page on the bridge; call `page.goto(session.bridge.url)` to load the interface. */
export async function openSession(browser: Browser, options: SessionOptions = {}): Promise<Session> {
  const bridge = options.bridge ?? (await startBridge());
  const context = await browser.newContext({
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: options.reducedMotion ?? 'no-preference',
    viewport: options.viewport ?? { width: 920, height: 600 },
    ...(options.deviceScaleFactor ? { deviceScaleFactor: options.deviceScaleFactor } : {}),
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
  });
  const problems: Problems = { errors: [], violations: [] };
  await context.addInitScript(installPageBridge, PAGE_BRIDGE_PATH);
  await context.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __violations: string[] }).__violations = seen;
    document.addEventListener('securitypolicyviolation', (e) =>
      seen.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`),
    );
  });
  if (options.storage) {
    await context.addInitScript((entries: [string, string][]) => {
      // Once per context: a reload must find what the page itself stored.
      if (sessionStorage.getItem('__seeded') === null) {
        for (const [k, v] of entries) localStorage.setItem(k, v);
        sessionStorage.setItem('__seeded', '1');
      }
    }, Object.entries(options.storage));
  }
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') problems.errors.push(message.text());
  });
  page.on('pageerror', (error) => problems.errors.push(String(error)));
  return {
    bridge,
    context,
    page,
    problems,
    async close() {
      const seen = await page.evaluate(() => (window as unknown as { __violations?: string[] }).__violations ?? []).catch(() => []);
      problems.violations.push(...seen);
      await context.close();
      if (!options.bridge) await bridge.close();
    },
  };
}

/** The violations the page has reported so far. */
export async function violationsOf(page: Page): Promise<string[]> {
  return page.evaluate(() => [...((window as unknown as { __violations?: string[] }).__violations ?? [])]);
}

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(ARTIFACTS, { recursive: true });
  const path = join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path });
  return path;
}
