import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { ACCENT_PRESETS } from '../../src/theme/accentPresets';
import { startBridge, type Bridge } from './support/bridge';
import { launchChromium, openSession, screenshot, violationsOf } from './support/browser';

let browser: Browser;
let bridge: Bridge;
beforeAll(async () => {
  [browser, bridge] = await Promise.all([launchChromium(), startBridge()]);
});
afterAll(async () => {
  await browser?.close();
  await bridge?.close();
});

const tokens = (page: Page, names: string[]) =>
  page.evaluate(
    (list) => Object.fromEntries(list.map((n) => [n, getComputedStyle(document.documentElement).getPropertyValue(n).trim()])),
    names,
  );

async function openByKeyboard(page: Page, menu: 'View' | 'Help') {
  await page.getByRole('menubar', { name: 'Application' }).getByRole('menuitem', { name: 'File' }).focus();
  // File, Downloads, View, Help: stepping wraps at both ends.
  for (const key of menu === 'View' ? ['ArrowRight', 'ArrowRight'] : ['ArrowLeft']) await page.keyboard.press(key);
  await page.keyboard.press('ArrowDown');
  await page.getByRole('menu', { name: menu }).waitFor();
}

describe('light and dark themes with every accent', () => {
  for (const theme of ['light', 'dark'] as const) {
    for (const preset of ACCENT_PRESETS) {
      it(`${theme} with ${preset.label}`, async () => {
        const session = await openSession(browser, {
          bridge,
          colorScheme: theme === 'dark' ? 'light' : 'dark', // the stored choice wins over the system
          storage: { 'qel.theme': theme, 'qel.accent': preset.id },
        });
        const { page } = session;
        try {
          await page.goto(bridge.url);
          await page.getByRole('menubar', { name: 'Application' }).waitFor();
          expect(await page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.accent])).toEqual([
            theme,
            preset.id,
          ]);
          const roles = preset[theme];
          expect(
            await tokens(page, ['--accent', '--accent-hover', '--accent-pressed', '--accent-contrast', '--accent-soft', '--accent-text', '--focus-ring']),
          ).toEqual({
            '--accent': preset.accent,
            '--accent-hover': roles.hover,
            '--accent-pressed': roles.pressed,
            '--accent-contrast': roles.onAccent,
            '--accent-soft': roles.soft,
            '--accent-text': roles.text,
            '--focus-ring': roles.ring,
          });

          // The open menu: its button in the accent text, the theme's check mark, the ring on an item.
          await openByKeyboard(page, 'View');
          await page.keyboard.press('End');
          await screenshot(page, `theme-${theme}-${preset.id}-menu`);
          await page.keyboard.press('Escape');

          // A dialog: its primary button filled with the accent, the focus ring on its close button.
          await openByKeyboard(page, 'Help');
          await page.keyboard.press('ArrowDown');
          await page.keyboard.press('Enter');
          await page.getByRole('dialog', { name: 'About Tavrine Download' }).waitFor();
          await screenshot(page, `theme-${theme}-${preset.id}-dialog`);
          const done = page.getByRole('button', { name: 'Done' });
          expect(await done.evaluate((el) => getComputedStyle(el).backgroundColor)).toBe(hexToRgb(preset.accent));
          expect(await violationsOf(page)).toEqual([]);
          expect(session.problems.errors).toEqual([]);
        } finally {
          await session.close();
        }
      });
    }
  }
});

describe('the smallest window', () => {
  it.each(['light', 'dark'] as const)('keeps the %s command bar whole at 780 × 500', async (theme) => {
    const session = await openSession(browser, { bridge, viewport: { width: 780, height: 500 }, storage: { 'qel.theme': theme } });
    try {
      await session.page.goto(bridge.url);
      const bar = session.page.locator('header.cmdbar');
      await bar.waitFor();
      await screenshot(session.page, `narrow-${theme}`);
      // Nothing of the bar sticks out of the window.
      const overflow = await bar.evaluate((el) => el.scrollWidth - el.clientWidth);
      expect(overflow).toBe(0);
    } finally {
      await session.close();
    }
  });
});

describe('reduced motion', () => {
  const durations = (page: Page) =>
    page.evaluate(() => {
      const spinner = document.createElement('span');
      spinner.className = 'ui-spinner';
      document.body.append(spinner);
      const share = document.querySelector('.ui-button') as HTMLElement;
      const out = {
        transition: getComputedStyle(share).transitionDuration,
        animation: getComputedStyle(spinner).animationDuration,
      };
      spinner.remove();
      return out;
    });

  it.each([
    ['reduce', { transition: '1e-06s', animation: '1e-06s' }],
    ['no-preference', { transition: '0.14s, 0.14s, 0.14s', animation: '0.7s' }],
  ] as const)('with %s every transition and animation lasts %o', async (reducedMotion, expected) => {
    const session = await openSession(browser, { bridge, reducedMotion });
    try {
      await session.page.goto(bridge.url);
      await session.page.getByRole('button', { name: 'Share' }).waitFor();
      expect(await durations(session.page)).toEqual(expected);
    } finally {
      await session.close();
    }
  });
});

function hexToRgb(hex: string): string {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return `rgb(${r}, ${g}, ${b})`;
}
