// The downloads view in Chromium against the real native side and the
// project's test server: adding, watching, controlling, ordering the queue
// and inspecting one download, as a person does it.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { launchChromium, openSession, screenshot, violationsOf, type Session } from './support/browser';
import { TestServer } from './support/testServer';

let browser: Browser;
let server: TestServer;
let session: Session;
let page: Page;

const KiB = 1024;
const MiB = 1024 * KiB;

beforeAll(async () => {
  [browser, server] = await Promise.all([launchChromium(), TestServer.start()]);
  await Promise.all([
    // A few seconds each, so progress can be watched.
    server.set('/first.bin', { size: 3 * MiB, seed: 11, rate: 768 * KiB }),
    server.set('/details.bin', { size: 3 * MiB, seed: 12, rate: 640 * KiB }),
    // Slow enough never to finish while the test controls it; its strong
    // validator lets a paused transfer continue.
    server.set('/slow.bin', { size: 12 * MiB, seed: 13, rate: 192 * KiB, etag: '"slow-v1"' }),
    server.set('/gone.bin', { status: 404 }),
    server.set('/q1.bin', { size: 64 * KiB, seed: 21 }),
    server.set('/q2.bin', { size: 64 * KiB, seed: 22 }),
    server.set('/q3.bin', { size: 64 * KiB, seed: 23 }),
  ]);
  session = await openSession(browser, { viewport: { width: 1100, height: 640 } });
  page = session.page;
  await page.goto(session.bridge.url);
  await page.getByRole('note').filter({ hasText: 'No downloads yet' }).waitFor();
  await screenshot(page, 'downloads-empty');
});

afterAll(async () => {
  await session?.close();
  await Promise.all([browser?.close(), server?.close()]);
});

const rowOf = (name: string): Locator => page.locator('.dl-row', { hasText: name });
const badgeOf = (name: string) => rowOf(name).locator('.status-badge');
const toolbar = () => page.getByRole('toolbar', { name: 'Download actions' });
const sha256 = (bytes: Buffer | Uint8Array) => createHash('sha256').update(bytes).digest('hex');

async function served(path: string): Promise<Buffer> {
  const answer = await fetch(server.url(path));
  return Buffer.from(await answer.arrayBuffer());
}

async function addByBar(path: string) {
  const field = page.getByRole('textbox', { name: 'Download URL' });
  await field.fill(server.url(path));
  await field.press('Enter');
  // Emptied at once: the add is not waited for.
  expect(await field.inputValue()).toBe('');
}

async function waitForStatus(name: string, label: string, timeout = 30_000) {
  await expect.poll(() => badgeOf(name).textContent(), { timeout }).toBe(label);
}

async function nativeRecord(name: string) {
  const list = (await session.bridge.invoke('list_downloads')) as { displayName: string; id: string; status: string; lastError: string | null }[];
  const record = list.find((d) => d.displayName === name);
  if (!record) throw new Error(`${name} is not listed`);
  return record;
}

describe('the downloads view against the native side', () => {
  it('turns an address typed into the add bar into a row that downloads with live progress to Completed', async () => {
    await addByBar('/first.bin');
    await rowOf('first.bin').waitFor();

    // Live progress: the bar's value grows while the transfer runs.
    const bar = rowOf('first.bin').getByRole('progressbar');
    const seen = new Set<number>();
    const until = Date.now() + 30_000;
    while (seen.size < 3 && Date.now() < until) {
      const now = await bar.getAttribute('aria-valuenow', { timeout: 30_000 }).catch(() => null);
      if (now !== null && Number(now) > 0 && Number(now) < 100) seen.add(Number(now));
      if (seen.size === 1) await screenshot(page, 'downloads-progress');
      await page.waitForTimeout(150);
    }
    expect(seen.size).toBeGreaterThanOrEqual(3);
    const values = [...seen];
    expect([...values].sort((a, b) => a - b)).toEqual(values);
    expect(await rowOf('first.bin').locator('.dl-cell--speed').textContent()).toMatch(/\/s$/);

    await waitForStatus('first.bin', 'Completed');
    expect(await rowOf('first.bin').locator('.dl-row__ok').textContent()).toBe('Complete');
    expect(await rowOf('first.bin').locator('.dl-cell--size').textContent()).toBe('3.0 MiB');
    await screenshot(page, 'downloads-completed');

    const saved = readFileSync(join(session.bridge.downloadDir, 'first.bin'));
    expect(sha256(saved)).toBe(sha256(await served('/first.bin')));
  });

  it('pauses and resumes from the row, and cancels only after the confirmation', async () => {
    await addByBar('/slow.bin');
    await waitForStatus('slow.bin', 'Downloading');
    await rowOf('slow.bin').click();
    expect(await rowOf('slow.bin').getAttribute('aria-selected')).toBe('true');
    await screenshot(page, 'row-selected-downloading');

    await toolbar().getByRole('button', { name: 'Pause', exact: true }).click();
    await waitForStatus('slow.bin', 'Paused');
    const paused = await nativeRecord('slow.bin');
    expect(paused.status).toBe('paused');
    await screenshot(page, 'row-paused');

    await toolbar().getByRole('button', { name: 'Resume' }).click();
    await waitForStatus('slow.bin', 'Downloading');
    // The partial file is continued, not fetched again from the start.
    const requests = await server.requests('/slow.bin');
    expect(requests.some((r) => r.method === 'GET' && /^bytes=[1-9]\d*-/.test(r.range))).toBe(true);

    await toolbar().getByRole('button', { name: 'Cancel download' }).click();
    const confirm = page.getByRole('dialog', { name: 'Cancel download?' });
    await confirm.waitFor();
    await screenshot(page, 'cancel-confirmation');
    // Keeping it changes nothing.
    await confirm.getByRole('button', { name: 'Keep downloading' }).click();
    await confirm.waitFor({ state: 'detached' });
    expect((await nativeRecord('slow.bin')).status).toBe('downloading');

    await toolbar().getByRole('button', { name: 'Cancel download' }).click();
    await confirm.getByRole('button', { name: 'Cancel & discard partial' }).click();
    await confirm.waitFor({ state: 'detached' });
    await waitForStatus('slow.bin', 'Canceled');
    expect((await nativeRecord('slow.bin')).status).toBe('canceled');
    await screenshot(page, 'row-canceled');
  });

  it('shows a failure’s message on its row', async () => {
    await addByBar('/gone.bin');
    await waitForStatus('gone.bin', 'Failed');
    const record = await nativeRecord('gone.bin');
    expect(record.lastError).toBeTruthy();
    const line = rowOf('gone.bin').locator('.dl-row__error');
    expect(await line.textContent()).toContain(record.lastError!);
    expect(await line.getAttribute('title')).toBe(record.lastError);
    await screenshot(page, 'row-failed');

    // The whole reason, as text, first in its details.
    await rowOf('gone.bin').dblclick();
    const dialog = page.getByRole('dialog', { name: 'Download details' });
    const reason = dialog.getByRole('region', { name: 'Failure reason' });
    await reason.waitFor();
    expect(await reason.locator('.details__failure-text').textContent()).toBe(record.lastError);
    await dialog.getByRole('heading', { name: 'Why it stopped' }).waitFor();
    await screenshot(page, 'details-failed');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  it('gives the disabled bulk Remove its reason as tooltip and accessible description', async () => {
    const remove = toolbar().getByRole('button', { name: /^Remove \d+ selected/ });
    const describe = () =>
      remove.evaluate((el) => {
        const ids = (el.getAttribute('aria-describedby') ?? '').split(/\s+/).filter(Boolean);
        return ids.map((id) => document.getElementById(id)?.textContent ?? '').join(' ');
      });

    expect(await remove.isDisabled()).toBe(true);
    expect(await remove.getAttribute('aria-label')).toBe('Remove 0 selected downloads');
    expect(await remove.getAttribute('title')).toBe('Tick downloads, or use Select, to choose what to remove.');
    expect(await describe()).toBe('Tick downloads, or use Select, to choose what to remove.');

    await page.getByRole('checkbox', { name: 'Select gone.bin' }).check();
    expect(await remove.isDisabled()).toBe(false);
    expect(await remove.getAttribute('title')).toBeNull();
    expect(await remove.getAttribute('aria-describedby')).toBeNull();
    expect(await remove.getAttribute('aria-label')).toBe('Remove 1 selected download');

    // A running row among the ticks blocks the whole removal.
    await addByBar('/details.bin');
    await waitForStatus('details.bin', 'Downloading');
    await page.getByRole('checkbox', { name: 'Select details.bin' }).check();
    expect(await remove.isDisabled()).toBe(true);
    expect(await remove.getAttribute('title')).toBe('Only finished downloads can be removed.');
    expect(await describe()).toBe('Only finished downloads can be removed.');
    expect(await toolbar().locator('.toolbar__count').textContent()).toBe('2 selected');
    await screenshot(page, 'bulk-remove-blocked');
    await toolbar().getByRole('button', { name: 'Clear' }).click();
  });

  it('shows the live transfer in the details dialog, and saves an expected SHA-256 that then verifies', async () => {
    await rowOf('details.bin').dblclick();
    const dialog = page.getByRole('dialog', { name: 'Download details' });
    await dialog.waitFor();
    const value = (label: string) =>
      dialog.locator('.details__field', { has: page.locator('.details__label', { hasText: new RegExp(`^${label}$`) }) }).locator('.details__value');
    // The transfer figures follow this download's events while it runs.
    await expect.poll(() => value('Current speed').count(), { timeout: 20_000 }).toBe(1);
    expect(await value('State').textContent()).toBe('Downloading');
    expect(await value('Elapsed').textContent()).toMatch(/^\d+s$/);
    expect(await value('Current speed').textContent()).toMatch(/\/s$/);
    const before = await value('Downloaded').textContent();
    await expect.poll(() => value('Downloaded').textContent(), { timeout: 10_000 }).not.toBe(before);
    expect(await dialog.getByRole('button', { name: 'Verify' }).isDisabled()).toBe(true);
    await screenshot(page, 'details-live');

    await expect.poll(() => value('State').textContent(), { timeout: 30_000 }).toBe('Completed');
    const digest = sha256(await served('/details.bin'));
    const expected = dialog.getByRole('textbox', { name: 'Expected' });
    // In capitals: the native side keeps it in lower case.
    await expected.fill(digest.toUpperCase());
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => expected.inputValue()).toBe(digest);
    expect(await value('SHA-256').textContent()).toBe('Not verified');
    await dialog.getByRole('button', { name: 'Verify' }).click();
    await expect.poll(() => value('SHA-256').textContent()).toBe('Verified');
    expect(await dialog.getByRole('button', { name: 'Reverify' }).isEnabled()).toBe(true);
    const stored = (await session.bridge.invoke('get_download_details', {
      request: { id: (await nativeRecord('details.bin')).id },
    })) as { integrityCode: string; expectedSha256: string };
    expect(stored).toMatchObject({ integrityCode: 'verified', expectedSha256: digest });
    await screenshot(page, 'details-verified');

    // A digest that does not match is said as an alert, and the file stays.
    await expected.fill('0'.repeat(64));
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByRole('button', { name: 'Verify' }).click();
    await expect.poll(() => dialog.getByRole('alert').filter({ hasText: 'Mismatch' }).count()).toBe(1);
    expect(readFileSync(join(session.bridge.downloadDir, 'details.bin')).length).toBe(3 * MiB);
    await screenshot(page, 'details-mismatch');

    await dialog.locator('.dialog__footer').getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  it('reorders the queue within a priority class, and the native side lists the new order', async () => {
    // Nothing dispatches while the queue is being ordered.
    await session.bridge.invoke('pause_all_downloads');
    for (const path of ['/q1.bin', '/q2.bin', '/q3.bin']) {
      await addByBar(path);
      await rowOf(path.slice(1)).waitFor();
    }
    await page.getByRole('menubar', { name: 'Application' }).getByRole('menuitem', { name: 'File' }).click();
    await page.getByRole('menu', { name: 'File' }).getByRole('menuitem', { name: 'Queue…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Queue' });
    const order = dialog.getByRole('list', { name: 'Queue order' });
    const names = () => order.locator('.queue__name').allTextContents();
    const native = async () =>
      ((await session.bridge.invoke('list_queue')) as { displayName: string }[]).map((d) => d.displayName);
    await expect.poll(names).toEqual(['q1.bin', 'q2.bin', 'q3.bin']);

    const button = (name: string) => dialog.getByRole('button', { name, exact: true });
    await order.getByRole('button', { name: /q3\.bin/ }).click();
    expect(await button('Move down').isDisabled()).toBe(true);
    expect(await button('Move to bottom').isDisabled()).toBe(true);
    await button('Move up').click();
    await expect.poll(names).toEqual(['q1.bin', 'q3.bin', 'q2.bin']);
    expect(await native()).toEqual(['q1.bin', 'q3.bin', 'q2.bin']);
    await button('Move to top').click();
    await expect.poll(names).toEqual(['q3.bin', 'q1.bin', 'q2.bin']);
    expect(await native()).toEqual(['q3.bin', 'q1.bin', 'q2.bin']);
    expect(await button('Move up').isDisabled()).toBe(true);

    // Another class: q2 runs first, under its own heading; the order inside "normal" stays.
    await order.getByRole('button', { name: /q2\.bin/ }).click();
    await dialog.getByRole('combobox', { name: 'Priority' }).selectOption('high');
    await expect.poll(names).toEqual(['q2.bin', 'q3.bin', 'q1.bin']);
    expect(await native()).toEqual(['q2.bin', 'q3.bin', 'q1.bin']);
    expect(await dialog.locator('.queue__group').allTextContents()).toEqual(['High priority', 'Normal priority']);
    expect(await dialog.getByRole('combobox', { name: 'Priority' }).inputValue()).toBe('high');
    // The list's ranks follow the dialog's changes.
    await expect.poll(() => rowOf('q2.bin').locator('.prio__rank').textContent()).toBe('Q#1');
    await screenshot(page, 'queue-dialog');

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await screenshot(page, 'queue-ranks-in-list');
    await session.bridge.invoke('resume_queue');
  });

  it('keeps the keyboard on the queue control it pressed while the change runs', async () => {
    // Added only, never started: they hold queue places and nothing fetches them.
    const candidates = ['k1', 'k2', 'k3'].map((n) => ({ id: n, url: `http://127.0.0.1:9/keys/${n}.bin`, text: null }));
    await session.bridge.invoke('create_queued_downloads', { request: { candidates, renameMask: null, intent: 'addOnly' } });
    await page.getByRole('menubar', { name: 'Application' }).getByRole('menuitem', { name: 'File' }).click();
    await page.getByRole('menu', { name: 'File' }).getByRole('menuitem', { name: 'Queue…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Queue' });
    const order = dialog.getByRole('list', { name: 'Queue order' });
    const keys = async () => (await order.locator('.queue__name').allTextContents()).filter((n) => n.startsWith('k'));
    await expect.poll(keys).toEqual(['k1.bin', 'k2.bin', 'k3.bin']);
    const focused = () =>
      page.evaluate(() => {
        const e = document.activeElement;
        return e === null || e === document.body ? 'nothing' : (e.getAttribute('aria-label') ?? e.textContent ?? '').trim();
      });

    await order.getByRole('button', { name: /k3\.bin/ }).click();
    await dialog.getByRole('button', { name: 'Move up', exact: true }).focus();
    await page.keyboard.press('Enter');
    await expect.poll(keys).toEqual(['k1.bin', 'k3.bin', 'k2.bin']);
    await expect.poll(focused).toBe('Move up');
    // A second press of the same key moves it again.
    await page.keyboard.press('Enter');
    await expect.poll(keys).toEqual(['k3.bin', 'k1.bin', 'k2.bin']);
    // At the top the pressed button is disabled; the keyboard stays on the moved row.
    await expect.poll(focused).toMatch(/k3\.bin/);

    const priority = dialog.getByRole('combobox', { name: 'Priority' });
    await priority.focus();
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => priority.inputValue()).toBe('low');
    await expect.poll(focused).toBe('Priority');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  it('clears the selection with Escape', async () => {
    await rowOf('first.bin').click();
    expect(await page.locator('.dl-row[aria-selected="true"]').count()).toBe(1);
    await toolbar().getByRole('button', { name: 'Reveal' }).waitFor();
    await page.keyboard.press('Escape');
    expect(await page.locator('.dl-row[aria-selected="true"]').count()).toBe(0);
    await expect.poll(() => toolbar().locator('.toolbar__hint').textContent()).toMatch(/^\d+ of \d+$/);
    await screenshot(page, 'selection-cleared');
  });

  it('keeps the toolbar and the rows whole in a narrow dark window', async () => {
    await page.getByRole('menubar', { name: 'Application' }).getByRole('menuitem', { name: 'View' }).click();
    await page.getByRole('menu', { name: 'View' }).getByRole('menuitemradio', { name: 'Dark theme' }).click();
    await page.setViewportSize({ width: 800, height: 560 });
    await rowOf('gone.bin').click();
    const bar = await toolbar().boundingBox();
    const remove = await toolbar().getByRole('button', { name: /^Remove \d+ selected/ }).boundingBox();
    // Nothing of the toolbar runs out of the window.
    expect(remove!.x + remove!.width).toBeLessThanOrEqual(bar!.x + bar!.width);
    await screenshot(page, 'downloads-narrow-dark');
    await page.keyboard.press('Escape');
  });

  it('keeps a status word and a right-to-left name readable in the narrowest window', async () => {
    const hebrew = '\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD (1).pdf';
    await Promise.all([
      // Slow enough to be seen downloading: "Downloading" is among the widest words.
      server.set('/steady.bin', { size: 8 * MiB, seed: 32, rate: 256 * KiB }),
      server.set('/hebrew.bin', { size: 16 * KiB, seed: 31, contentDisposition: `attachment; filename*=UTF-8''${encodeURIComponent(hebrew)}` }),
    ]);
    await page.setViewportSize({ width: 780, height: 500 });
    await addByBar('/steady.bin');
    await waitForStatus('steady.bin', 'Downloading');
    await addByBar('/hebrew.bin');
    await waitForStatus(hebrew, 'Completed');

    // The badge stays inside its cell; a word cut short ends in an ellipsis and is whole in the tooltip.
    const badge = await badgeOf('steady.bin').evaluate((element) => {
      const cell = element.closest('.dl-cell')!.getBoundingClientRect();
      const box = element.getBoundingClientRect();
      const word = element.lastElementChild as HTMLElement;
      return {
        inside: box.left >= cell.left - 0.5 && box.right <= cell.right + 0.5,
        cut: word.scrollWidth > word.clientWidth,
        ending: getComputedStyle(word).textOverflow,
        title: element.getAttribute('title'),
      };
    });
    expect(badge.inside).toBe(true);
    if (badge.cut) expect(badge.ending).toBe('ellipsis');
    expect(badge.title).toBe('Downloading');

    // A name is laid out in its own direction, apart from what stands beside it.
    const direction = (name: string) => rowOf(name).locator('.dl-row__name').evaluate((element) => getComputedStyle(element).direction);
    expect(await direction(hebrew)).toBe('rtl');
    expect(await direction('steady.bin')).toBe('ltr');
    await screenshot(page, 'downloads-narrowest');
    await page.setViewportSize({ width: 1100, height: 640 });
  });

  it('never lets the actions run under the bulk lane in the narrowest window, and keeps each reachable', async () => {
    await page.setViewportSize({ width: 780, height: 500 });
    await toolbar().getByRole('button', { name: 'Pause all' }).click();
    await toolbar().getByRole('button', { name: 'Resume queue' }).waitFor();
    // A row not started yet has the most actions.
    await rowOf('k1.bin').click();
    await toolbar().getByRole('button', { name: 'Cancel download' }).waitFor();
    // What each action button draws: its box, cut to its lane where the lane cuts what overflows it
    // (whole within a pixel: the lane scrolls by whole pixels).
    const drawn = () =>
      page.evaluate(() => {
        const lane = document.querySelector('.toolbar__actions')!;
        const clips = getComputedStyle(lane).overflowX !== 'visible';
        const clip = lane.getBoundingClientRect();
        const bulk = document.querySelector('.toolbar__bulk')!.getBoundingClientRect();
        return [...lane.querySelectorAll('button')].map((button) => {
          const box = button.getBoundingClientRect();
          const left = clips ? Math.max(box.left, clip.left) : box.left;
          const right = clips ? Math.min(box.right, clip.right) : box.right;
          return { name: button.textContent, whole: right - left >= box.width - 1, underBulk: right > left && right > bulk.left + 0.5 };
        });
      });
    expect((await drawn()).filter((button) => button.underBulk)).toEqual([]);
    // The keyboard brings the last action into view, whole and clear of the bulk lane.
    await toolbar().getByRole('button', { name: 'Details' }).focus();
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Cancel download');
    await expect.poll(async () => (await drawn()).find((button) => button.name === 'Cancel download')).toEqual({ name: 'Cancel download', whole: true, underBulk: false });
    await screenshot(page, 'toolbar-narrowest');
    await page.keyboard.press('Escape');
    await toolbar().getByRole('button', { name: 'Resume queue' }).click();
    await page.setViewportSize({ width: 1100, height: 640 });
  });

  it('did all that with no policy violation and no console error', async () => {
    expect(await violationsOf(page)).toEqual([]);
    expect(session.problems.errors).toEqual([]);
  });
});
