import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchChromium, openSession, screenshot, violationsOf } from './support/browser';

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

// What the page looked like at its first animation frame, before the first
// paint: the document's attributes and background. The interface's own
// script is held until then, as a slow load holds it: a load fast enough to
// start the interface before the first frame shows the interface's state,
// not what the page applies before it starts.
async function firstFrame(page: import('playwright-core').Page) {
  let taken!: () => void;
  const frameTaken = new Promise<void>((resolve) => (taken = resolve));
  await page.exposeFunction('__firstFrameTaken', () => taken());
  await page.route(/\/assets\/[^/]*\.js$/, async (route) => {
    await frameTaken;
    await route.continue();
  });
  await page.addInitScript(() => {
    requestAnimationFrame(() => {
      const root = document.documentElement;
      const w = window as unknown as { __firstFrame: unknown; __firstFrameTaken: () => void };
      w.__firstFrame = {
        theme: root.getAttribute('data-theme'),
        accent: root.getAttribute('data-accent'),
        background: getComputedStyle(root).backgroundColor,
      };
      void w.__firstFrameTaken();
    });
  });
}

describe('first paint in Chromium, served with the security policy', () => {
  it.each([
    // system scheme, stored theme, stored accent, first-frame theme, accent, background
    ['dark', null, null, 'dark', null, 'rgb(11, 15, 20)'],
    ['dark', 'light', 'rose', 'light', 'rose', 'rgb(242, 244, 247)'],
    ['light', 'Dark', 'Rose', 'light', null, 'rgb(242, 244, 247)'],
    ['light', 'dark', 'blue', 'dark', 'blue', 'rgb(11, 15, 20)'],
  ] as const)(
    'on a %s system with theme %j and accent %j the first frame is %s',
    async (scheme, theme, accent, expectedTheme, expectedAccent, background) => {
      const storage: Record<string, string> = {};
      if (theme) storage['qel.theme'] = theme;
      if (accent) storage['qel.accent'] = accent;
      const session = await openSession(browser, { colorScheme: scheme, storage });
      try {
        await firstFrame(session.page);
        await session.page.goto(session.bridge.url);
        await session.page.waitForFunction(() => (window as unknown as { __firstFrame?: unknown }).__firstFrame);
        const seen = await session.page.evaluate(() => (window as unknown as { __firstFrame: unknown }).__firstFrame);
        expect(seen).toEqual({ theme: expectedTheme, accent: expectedAccent, background });
        expect(await violationsOf(session.page)).toEqual([]);
        expect(session.problems.errors).toEqual([]);
      } finally {
        await session.close();
      }
    },
  );

  it('gets a fresh style nonce per load and the page for a path that names no file', async () => {
    const session = await openSession(browser);
    try {
      const first = await session.page.request.get(session.bridge.url);
      const second = await session.page.request.get(`${session.bridge.url}some/made-up/view`);
      const nonce = (policy: string) => /'nonce-(\d+)'/.exec(policy)?.[1];
      const a = nonce(first.headers()['content-security-policy']!);
      const b = nonce(second.headers()['content-security-policy']!);
      expect(a).toMatch(/^\d+$/);
      expect(b).toMatch(/^\d+$/);
      expect(a).not.toBe(b);
      expect(await second.text()).toContain(`nonce="${b}"`);
      expect(first.headers()['content-security-policy']).toMatch(
        /^default-src 'self'; img-src .*; style-src 'self' 'unsafe-inline' 'nonce-\d+'; script-src 'self' 'sha256-[^']+' 'sha256-[^']+'; connect-src /,
      );
    } finally {
      await session.close();
    }
  });

  it('paints with no policy violation and no console error, and keeps a screenshot', async () => {
    const session = await openSession(browser);
    try {
      await session.page.goto(session.bridge.url);
      await session.page.waitForLoadState('networkidle');
      await screenshot(session.page, 'first-paint');
      expect(await violationsOf(session.page)).toEqual([]);
      expect(session.problems.errors).toEqual([]);
    } finally {
      await session.close();
    }
  });
});
