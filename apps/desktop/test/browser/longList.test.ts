// A list longer than the window, in Chromium against the real native side:
// the column headings stay in view while the rows scroll under them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium, openSession, screenshot, type Session } from './support/browser';

let browser: Browser;
let session: Session;
let page: Page;

const ROWS = 80;

beforeAll(async () => {
  browser = await launchChromium();
  session = await openSession(browser, { viewport: { width: 920, height: 600 } });
  page = session.page;
  // Added without starting: nothing is fetched, the rows only have to exist.
  const candidates = Array.from({ length: ROWS }, (_, i) => ({ id: `c${i}`, url: `http://127.0.0.1:9/long/${i}.zip`, text: null }));
  await session.bridge.invoke('create_queued_downloads', { request: { candidates, renameMask: null, intent: 'addOnly' } });
  await page.goto(session.bridge.url);
  await page.locator('.dl-row').nth(ROWS - 1).waitFor();
});

afterAll(async () => {
  await session?.close();
  await browser?.close();
});

/** Where the heading row stands against the top of the scrolling content, and what is drawn at its middle. */
const headingPlace = () =>
  page.evaluate(() => {
    const content = document.querySelector('.app-content')!.getBoundingClientRect();
    const heading = document.querySelector('.dl-thead-row')!.getBoundingClientRect();
    const drawn = document.elementFromPoint(heading.left + heading.width / 2, heading.top + heading.height / 2);
    return { offset: Math.round(heading.top - content.top), onTop: drawn !== null && drawn.closest('.dl-thead-row') !== null };
  });

describe('a long download list', () => {
  it('keeps the heading row at the top of the content, over the rows, wherever the list is scrolled', async () => {
    const resting = await headingPlace();
    expect(resting.onTop).toBe(true);
    for (const share of [0.5, 1]) {
      await page.locator('.app-content').evaluate((e, s) => (e.scrollTop = (e.scrollHeight - e.clientHeight) * s), share);
      await expect.poll(() => page.locator('.app-content').evaluate((e) => e.scrollTop > 0)).toBe(true);
      expect(await headingPlace()).toEqual({ offset: 0, onTop: true });
    }
    await screenshot(page, 'long-list-scrolled');
    expect(session.problems.errors).toEqual([]);
  });

  it('never leaves the row or tick box the keyboard reaches under the heading row', async () => {
    // From the last row upwards: each step scrolls the list to the focused control.
    await page.locator('.app-content').evaluate((e) => (e.scrollTop = e.scrollHeight));
    await page.locator('.dl-row').nth(ROWS - 1).focus();
    const covered: string[] = [];
    for (let step = 0; step < 60; step++) {
      await page.keyboard.press('Shift+Tab');
      const place = await page.evaluate(() => {
        const focused = document.activeElement!;
        const heading = document.querySelector('.dl-thead-row')!.getBoundingClientRect();
        const box = focused.getBoundingClientRect();
        return { name: focused.getAttribute('aria-label') ?? focused.textContent!.slice(0, 12), under: box.top < heading.bottom - 0.5 };
      });
      if (place.under) covered.push(place.name);
    }
    await screenshot(page, 'long-list-keyboard-up');
    expect(covered).toEqual([]);
  });

  it('shows the whole focus ring of a tick box, in the heading and in a row', async () => {
    await page.locator('.app-content').evaluate((e) => (e.scrollTop = 0));
    const firstRow = page.locator('.dl-row').first();
    const cuts: Record<string, string[]> = {};
    // Reached by the keyboard, as the ring is drawn for it: back from the first row to the heading's box, on to the row's own.
    for (const [name, key] of [
      ['select all', 'Shift+Tab'],
      ['row', 'Tab'],
    ] as const) {
      await firstRow.focus();
      await page.keyboard.press(key);
      cuts[name] = await page.evaluate(() => {
        const box = document.activeElement as HTMLElement;
        if (!box.matches('.dl-row__tick:focus-visible')) return [`the focus is on ${box.className}`];
        const style = getComputedStyle(box);
        const reach = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
        const r = box.getBoundingClientRect();
        const ring = { left: r.left - reach, top: r.top - reach, right: r.right + reach, bottom: r.bottom + reach };
        const cut: string[] = [];
        // Every ancestor that clips what it paints: overflow other than visible, or paint containment.
        for (let a = box.parentElement; a !== null && a !== document.body; a = a.parentElement) {
          const s = getComputedStyle(a);
          const clips = s.overflowX !== 'visible' || s.overflowY !== 'visible' || /paint|strict|content/.test(s.contain) || s.contentVisibility === 'auto';
          if (!clips) continue;
          const b = a.getBoundingClientRect();
          const left = b.left + a.clientLeft;
          const top = b.top + a.clientTop;
          const edges = { left, top, right: left + a.clientWidth, bottom: top + a.clientHeight };
          if (ring.left < edges.left - 0.01) cut.push(`${a.className}: left by ${edges.left - ring.left}px`);
          if (ring.top < edges.top - 0.01) cut.push(`${a.className}: top by ${edges.top - ring.top}px`);
          if (ring.right > edges.right + 0.01) cut.push(`${a.className}: right by ${ring.right - edges.right}px`);
          if (ring.bottom > edges.bottom + 0.01) cut.push(`${a.className}: bottom by ${ring.bottom - edges.bottom}px`);
        }
        return cut;
      });
    }
    await screenshot(page, 'long-list-tick-ring');
    expect(cuts).toEqual({ 'select all': [], row: [] });
  });

  it('keeps the moved row in view after a move to either end and a new priority', async () => {
    await page.getByRole('menubar', { name: 'Application' }).getByRole('menuitem', { name: 'File' }).click();
    await page.getByRole('menu', { name: 'File' }).getByRole('menuitem', { name: 'Queue…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Queue' });
    const names = dialog.locator('.queue__name');
    await names.nth(ROWS - 1).waitFor();
    /** How far the chosen row stands outside what its scrolling ancestors show, in pixels (0: whole). */
    const hidden = () =>
      dialog.evaluate((d) => {
        const row = d.querySelector('.queue__row[aria-pressed="true"]')!;
        const r = row.getBoundingClientRect();
        let worst = 0;
        for (let a = row.parentElement; a !== null && a !== d.parentElement; a = a.parentElement) {
          if (a.scrollHeight <= a.clientHeight) continue;
          const b = a.getBoundingClientRect();
          const top = b.top + a.clientTop;
          worst = Math.max(worst, top - r.top, r.bottom - (top + a.clientHeight));
        }
        return Math.round(worst);
      });

    // Pressed with a click that leaves the focus where it was, as engines whose
    // buttons take no focus on a click do: Chromium's click would move the focus
    // to the button, and from the disabled button to the row, which scrolls it in.
    const press = (label: string) => dialog.getByRole('button', { name: label, exact: true }).dispatchEvent('click');
    const prioritize = (level: string) => dialog.getByRole('combobox', { name: 'Priority' }).selectOption(level);
    const cases = [
      { change: 'Move to bottom', from: 0, to: ROWS - 1, act: () => press('Move to bottom') },
      { change: 'Move to top', from: ROWS - 1, to: 0, act: () => press('Move to top') },
      // A new priority puts the row at the end of its group: here the end and the start of the list.
      { change: 'Low priority', from: 0, to: ROWS - 1, act: () => prioritize('low') },
      { change: 'High priority', from: ROWS - 1, to: 0, act: () => prioritize('high') },
    ];
    for (const { change, from, to, act } of cases) {
      const row = dialog.locator('.queue__row').nth(from);
      const name = await row.locator('.queue__name').textContent();
      await row.click();
      expect(await hidden(), change).toBe(0);
      await act();
      await expect.poll(() => names.nth(to).textContent()).toBe(name);
      await expect.poll(hidden, { message: change }).toBe(0);
      await screenshot(page, `long-queue-${change.replace(/ /g, '-').toLowerCase()}`);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });
});
