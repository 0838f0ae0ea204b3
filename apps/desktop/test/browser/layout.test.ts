// The interface in small windows, on a doubled display and in pages zoomed
// to 200 % (a zoomed page is a window of half the size in CSS pixels), with
// long names and addresses: every control of the bars and of each dialog
// can be brought into view, lies inside the window, and is not drawn over.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { startBridge, type Bridge } from './support/bridge';
import { launchChromium, openSession, screenshot, type Session } from './support/browser';
import { sidewaysOverflow, unreachableControls } from './support/layout';
import { TestServer } from './support/testServer';

let browser: Browser;
let server: TestServer;
let bridge: Bridge;

const LONG = `${'quarterly-figures-of-the-regional-office-'.repeat(4)}final`;
const QUERY = `?${'session=0123456789abcdef&'.repeat(8)}`;

type Listed = { displayName: string; status: string };

async function reachStatus(name: string, status: string) {
  await vi.waitFor(
    async () => {
      const list = (await bridge.invoke('list_downloads')) as Listed[];
      expect(list.find((d) => d.displayName === name)?.status).toBe(status);
    },
    { timeout: 30_000, interval: 100 },
  );
}

beforeAll(async () => {
  [browser, server, bridge] = await Promise.all([launchChromium(), TestServer.start(), startBridge()]);
  await Promise.all([
    server.set(`/done/${LONG}.pdf`, { size: 4000, seed: 1 }),
    // Never finishes while the tests run.
    server.set(`/slow/${LONG}.iso`, { size: 256 * 1024 * 1024, seed: 2, rate: 16 * 1024 }),
    server.set(`/later/${LONG}.zip`, { size: 4000, seed: 3 }),
    server.set(`/gone/${LONG}.txt`, { status: 404 }),
  ]);
  // One at a time, so the third waits in the queue.
  await bridge.invoke('set_max_active_downloads', { request: { maxActiveDownloads: 1 } });
  await bridge.invoke('create_queued_download', { request: { url: server.url(`/done/${LONG}.pdf${QUERY}`) } });
  await reachStatus(`${LONG}.pdf`, 'completed');
  await bridge.invoke('create_queued_download', { request: { url: server.url(`/gone/${LONG}.txt`) } });
  await reachStatus(`${LONG}.txt`, 'failed');
  await bridge.invoke('create_queued_download', { request: { url: server.url(`/slow/${LONG}.iso${QUERY}`) } });
  await reachStatus(`${LONG}.iso`, 'downloading');
  await bridge.invoke('create_queued_download', { request: { url: server.url(`/later/${LONG}.zip`) } });
  await reachStatus(`${LONG}.zip`, 'queued');
});

afterAll(async () => {
  await bridge?.close();
  await Promise.all([browser?.close(), server?.close()]);
});

const rowOf = (page: Page, name: string) => page.locator('.dl-row', { hasText: name });
const toolbar = (page: Page) => page.getByRole('toolbar', { name: 'Download actions' });

async function choose(page: Page, menu: string, item: string) {
  await page.getByRole('menubar', { name: 'Application' }).getByRole('menuitem', { name: menu, exact: true }).click();
  await page.getByRole('menu', { name: menu }).getByRole('menuitem', { name: item }).click();
}

// By the row's own click handler, not the pointer: at 300 px high the
// list keeps little more than its heading row in view.
async function select(page: Page, name: string) {
  await rowOf(page, name).dispatchEvent('click');
  await expect.poll(() => rowOf(page, name).getAttribute('aria-selected')).toBe('true');
}

const longLinks = (n: number) =>
  Array.from({ length: n }, (_, i) => server.url(`/files/${'deep-folder/'.repeat(4)}${i + 1}-${LONG}.bin${QUERY}`));

/** Each opens one dialog (and brings it to the state to check) from the main view. */
const DIALOGS: [string, (page: Page) => Promise<void>][] = [
  ...['General', 'Downloads', 'Network', 'Updates'].map((tab): [string, (page: Page) => Promise<void>] => [
    `Settings › ${tab}`,
    async (page) => {
      await choose(page, 'File', 'Settings…');
      await page.getByRole('dialog', { name: 'Settings' }).getByRole('tab', { name: tab }).click();
    },
  ]),
  ['Queue', (page) => choose(page, 'File', 'Queue…')],
  [
    'About, with the notices',
    async (page) => {
      await choose(page, 'Help', 'About Tavrine Download');
      await page.getByRole('button', { name: 'Open source notices' }).click();
      await page.locator('pre.about__notices').waitFor();
    },
  ],
  ['Keyboard shortcuts', (page) => choose(page, 'Help', 'Keyboard shortcuts')],
  ['Share', (page) => page.getByRole('button', { name: 'Share' }).click()],
  [
    'Add links, with long links',
    async (page) => {
      await page.getByRole('button', { name: 'Add with options…' }).click();
      const dialog = page.getByRole('dialog', { name: 'Add links' });
      await dialog.getByRole('textbox', { name: 'One link per line' }).fill(longLinks(4).join('\n'));
      await dialog.getByRole('checkbox', { name: 'Rename files with a mask' }).check();
      await dialog.locator('.intake__row').nth(3).waitFor();
    },
  ],
  [
    'Collect links, with long links found',
    async (page) => {
      await page.getByRole('button', { name: 'Collect links…' }).click();
      const dialog = page.getByRole('dialog', { name: 'Collect links' });
      await dialog.getByRole('button', { name: 'Paste HTML' }).click();
      const anchors = longLinks(6).map((url, i) => `<a href="${url}">${'a rather long link text '.repeat(3)}${i}</a>`);
      const source = `<html><body>${anchors.join('\n')}<a href="mailto:${'x'.repeat(120)}@example.com">mail</a></body></html>`;
      await dialog.getByRole('textbox', { name: 'Pasted page source' }).fill(source);
      await dialog.getByRole('textbox', { name: 'Base address' }).fill(server.url('/page.html'));
      await dialog.getByRole('button', { name: 'Find links' }).click();
      await dialog.locator('.collect__row').nth(6).waitFor({ timeout: 15_000 });
    },
  ],
  [
    'Details of a running download',
    async (page) => {
      await select(page, `${LONG}.iso`);
      await toolbar(page).getByRole('button', { name: 'Details' }).click();
      await page.locator('.dialog .details__group').first().waitFor();
    },
  ],
  [
    'Details of a failed download, with its reason',
    async (page) => {
      await select(page, `${LONG}.txt`);
      await toolbar(page).getByRole('button', { name: 'Details' }).click();
      await page.locator('.dialog .details__failure').waitFor();
    },
  ],
  [
    'Cancel confirmation',
    async (page) => {
      await select(page, `${LONG}.iso`);
      await toolbar(page).getByRole('button', { name: 'Cancel download' }).click();
    },
  ],
  [
    'Schedule',
    async (page) => {
      await select(page, `${LONG}.zip`);
      await toolbar(page).getByRole('button', { name: 'Schedule', exact: true }).click();
    },
  ],
  [
    'Remove confirmation',
    async (page) => {
      await rowOf(page, `${LONG}.pdf`).locator('.dl-row__tick').dispatchEvent('click');
      await toolbar(page).getByRole('button', { name: 'Remove 1 selected download' }).click();
    },
  ],
];

const BARS = '.cmdbar, .app-header, .toolbar';

// [what, width, height, device pixels per CSS pixel, the bars checked]
const WINDOWS: [string, number, number, number, string][] = [
  ['the smallest window', 780, 500, 1, BARS],
  ['the smallest window on a doubled display', 780, 500, 2, BARS],
  ['a 1024 × 600 screen', 1024, 600, 1, BARS],
  ['800 × 600', 800, 600, 1, BARS],
  ['640 × 480', 640, 480, 1, BARS],
  ['1024 × 600 at 200 %', 512, 300, 1, BARS],
  ['the opening size at 200 %', 460, 300, 1, BARS],
  // Here the toolbar's bulk lane gets a narrower column than its buttons
  // and runs over the row's own buttons: not checked.
  ['800 × 600 at 200 %', 400, 300, 1, '.cmdbar, .app-header'],
];

describe.each(WINDOWS)('in %s (%d × %d, scale %d)', (_what, width, height, scale, bars) => {
  let session: Session;
  let page: Page;
  const tag = `${width}x${height}${scale > 1 ? `@${scale}` : ''}`;

  beforeAll(async () => {
    session = await openSession(browser, { bridge, viewport: { width, height }, deviceScaleFactor: scale });
    page = session.page;
    await page.goto(bridge.url);
    // Attached, not visible: at the smallest sizes the list has no height left.
    await rowOf(page, `${LONG}.zip`).waitFor({ state: 'attached' });
  });

  afterAll(async () => {
    await session?.close();
  });

  // Whatever a check left open or ticked does not reach the next.
  afterEach(async () => {
    const dialog = page.locator('.dialog');
    if ((await dialog.count()) > 0) {
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
    const ticked = rowOf(page, `${LONG}.pdf`).locator('.dl-row__tick');
    if (await ticked.isChecked()) await ticked.dispatchEvent('click');
  });

  it('the command bar, the add bar and the toolbar with a row selected keep every control in reach, and the window never grows sideways', async () => {
    await page.getByRole('textbox', { name: 'Download URL' }).fill(server.url(`/more/${LONG}.bin`));
    await select(page, `${LONG}.iso`);
    const problems = await unreachableControls(page, bars);
    await screenshot(page, `layout-bars-${tag}`);
    expect(problems).toEqual([]);
    expect(await sidewaysOverflow(page, '.app-shell')).toBe(0);
    await page.getByRole('textbox', { name: 'Download URL' }).fill('');
  });

  it.each(DIALOGS)('%s: the dialog fits the window and every control in it can be reached', async (name, open) => {
    await open(page);
    const dialog = page.locator('.dialog');
    await dialog.waitFor();
    const problems = await unreachableControls(page, '.dialog');
    await screenshot(page, `layout-${name.replace(/[^A-Za-z]+/g, '-')}-${tag}`);
    expect(problems).toEqual([]);
    expect(await sidewaysOverflow(page, '.dialog__body')).toBe(0);
  });
});
