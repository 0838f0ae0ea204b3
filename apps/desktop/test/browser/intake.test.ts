// "Add links" in Chromium against the real native side and the test server:
// a pasted list with a rename mask is previewed, checked and added, and the
// files arrive under the masked names; a text file is imported through the
// native side's own reading, which refuses a file over its limit and one in
// UTF-16 in its own words.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { launchChromium, openSession, screenshot, violationsOf, type Session } from './support/browser';
import { TestServer } from './support/testServer';

let browser: Browser;
let server: TestServer;
let session: Session;
let page: Page;

const LONG_NAME = `${'quarterly-figures-of-the-regional-office-'.repeat(3)}final.pdf`;

beforeAll(async () => {
  [browser, server] = await Promise.all([launchChromium(), TestServer.start()]);
  await Promise.all([
    server.set('/batch/alpha.bin', { size: 1000, seed: 1 }),
    server.set('/batch/beta.bin', { size: 2000, seed: 2 }),
    server.set('/batch/gamma.bin', { size: 3000, seed: 3 }),
    server.set('/listed/one.bin', { size: 10, seed: 4 }),
    server.set('/listed/two.bin', { size: 20, seed: 5 }),
    server.set('/named/long', { size: 30, seed: 6, contentDisposition: `attachment; filename="${LONG_NAME}"` }),
  ]);
  session = await openSession(browser, { viewport: { width: 1000, height: 720 } });
  page = session.page;
  await page.goto(session.bridge.url);
  await page.getByRole('textbox', { name: 'Download URL' }).waitFor();
});

afterAll(async () => {
  await session?.close();
  await Promise.all([browser?.close(), server?.close()]);
});

const reached = (cmd: string) => session.bridge.invokes.filter((i) => i.fromPage && i.cmd === cmd);
const settledCount = (cmd: string) => reached(cmd).filter((i) => i.outcome).length;
async function answered(cmd: string, act: () => Promise<unknown>) {
  const before = settledCount(cmd);
  await act();
  await session.bridge.waitFor(() => settledCount(cmd) > before, 30_000);
}

/** A paste into the add bar's field, as the clipboard delivers it. */
async function pasteIntoAddBar(text: string) {
  const field = page.getByRole('textbox', { name: 'Download URL' });
  await field.focus();
  await field.evaluate((element, pasted) => {
    const data = new DataTransfer();
    data.setData('text/plain', pasted);
    element.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

const intake = () => page.getByRole('dialog', { name: 'Add links' });
const rowNames = (dialog: Locator) => dialog.locator('.intake__row .intake__renamed').allTextContents();

type Listed = { displayName: string; status: string };
const listed = async () => (await session.bridge.invoke('list_downloads')) as Listed[];

describe('a pasted list with a rename mask', () => {
  let urls: string[];

  it('opens "Add links" with the pasted lines, one row each', async () => {
    urls = ['alpha', 'beta', 'gamma'].map((n) => server.url(`/batch/${n}.bin`));
    await pasteIntoAddBar(`${urls.join('\r\n')}\r\n${urls[0]}\n`);
    const dialog = intake();
    await dialog.waitFor();
    // A text area keeps line feeds only.
    expect(await dialog.getByRole('textbox', { name: 'One link per line' }).inputValue()).toBe(`${urls.join('\n')}\n${urls[0]}\n`);
    expect(await dialog.locator('.intake__row .intake__url').allTextContents()).toEqual(urls);
    expect(await dialog.locator('.intake__summary').textContent()).toBe('3 valid · 1 duplicate ignored');
    // Nothing is stored by opening it.
    expect(await page.getByRole('textbox', { name: 'Download URL' }).inputValue()).toBe('');
  });

  it('previews the mask natively on every row', async () => {
    const dialog = intake();
    await dialog.getByRole('checkbox', { name: 'Rename files with a mask' }).check();
    await expect.poll(() => rowNames(dialog)).toEqual(['→ alpha.bin', '→ beta.bin', '→ gamma.bin']);
    await expect.poll(() => dialog.getByText('*name*, *ext* may change when the download starts').count()).toBe(1);
    const mask = dialog.getByRole('textbox', { name: 'Rename mask' });
    await mask.fill('*name*-*num*.*ext*');
    await expect.poll(() => rowNames(dialog)).toEqual(['→ alpha-1.bin', '→ beta-2.bin', '→ gamma-3.bin']);
    // A mask the native side cannot read blocks every action with its words.
    await mask.fill('*name*-*nope*');
    await expect.poll(() => dialog.getByRole('alert').textContent()).toMatch(/\*nope\*/);
    expect(await dialog.getByRole('button', { name: 'Download 3 links' }).isDisabled()).toBe(true);
    await screenshot(page, 'intake-mask-refused');
    await mask.fill('*name*-*num*.*ext*');
    await expect.poll(() => rowNames(dialog)).toEqual(['→ alpha-1.bin', '→ beta-2.bin', '→ gamma-3.bin']);
    expect(await dialog.getByRole('button', { name: 'Download 3 links' }).isDisabled()).toBe(false);
    await screenshot(page, 'intake-mask-preview');
  });

  it('checks the three against the server and adds nothing', async () => {
    const dialog = intake();
    await answered('verify_intake', () => dialog.getByRole('button', { name: 'Verify' }).click());
    const report = dialog.locator('.intake__verify');
    await report.getByText('Checked 3 links. Nothing was added.').waitFor();
    const facts = await report.locator('li').evaluateAll((items) =>
      items.map((li) => [...li.querySelectorAll('.intake__verifyFact')].map((f) => f.textContent)),
    );
    expect(facts.map((f) => f[0])).toEqual(['Reachable · 200', 'Reachable · 200', 'Reachable · 200']);
    expect(facts.map((f) => f[1])).toEqual(['1000 B', '2.0 KiB', '2.9 KiB']);
    expect(facts.map((f) => f[2])).toEqual(['alpha-1.bin', 'beta-2.bin', 'gamma-3.bin']);
    expect(await listed()).toEqual([]);
    await screenshot(page, 'intake-verified');
  });

  it('adds them, and the files arrive under the masked names', async () => {
    const dialog = intake();
    await answered('create_queued_downloads', () => dialog.getByRole('button', { name: 'Download 3 links' }).click());
    const sent = reached('create_queued_downloads').at(-1)!;
    expect((sent.args as { request: { renameMask: string; intent: string } }).request).toMatchObject({
      renameMask: '*name*-*num*.*ext*',
      intent: 'downloadNow',
    });
    await dialog.waitFor({ state: 'detached' });
    const names = ['alpha-1.bin', 'beta-2.bin', 'gamma-3.bin'];
    await expect
      .poll(async () => (await listed()).filter((d) => d.status === 'completed').map((d) => d.displayName).sort(), { timeout: 30_000 })
      .toEqual(names);
    for (const [i, name] of names.entries()) {
      const saved = readFileSync(join(session.bridge.downloadDir, name));
      expect(saved.length).toBe((i + 1) * 1000);
    }
    for (const plain of ['alpha.bin', 'beta.bin', 'gamma.bin']) expect(existsSync(join(session.bridge.downloadDir, plain))).toBe(false);
    await page.locator('.dl-row', { hasText: 'gamma-3.bin' }).waitFor();
    // The rows left "queued", each a re-read of the list: the batch still
    // shows in the order it was given, as the list itself has it.
    const onScreen = await page
      .locator('.dl-row')
      .evaluateAll((rows) => rows.map((r) => (r.textContent ?? '').match(/(alpha|beta|gamma)-\d\.bin/)?.[0]));
    expect(onScreen).toEqual(names);
    expect((await listed()).map((d) => d.displayName)).toEqual(names);
    await screenshot(page, 'intake-added');
  });
});

describe('import', () => {
  const importButton = () => intake().getByRole('button', { name: 'Import .txt…' });

  it('fills the dialog from a text file the native side read', async () => {
    const lines = [server.url('/listed/one.bin'), '', server.url('/listed/two.bin')];
    const file = join(session.bridge.scratchDir, 'links.txt');
    writeFileSync(file, `${lines.join('\n')}\n`);
    await page.getByRole('button', { name: 'Add with options…' }).click();
    await intake().waitFor();
    session.bridge.answerNextPick(file);
    await answered('import_url_list', () => importButton().click());
    const dialog = intake();
    await expect.poll(() => dialog.getByRole('textbox', { name: 'One link per line' }).inputValue()).toBe(`${lines.join('\n')}\n`);
    expect(await dialog.getByRole('status').filter({ hasText: 'links.txt' }).textContent()).toBe('links.txt · 2 non-empty lines');
    expect(await dialog.locator('.intake__summary').textContent()).toBe('2 valid');
    await screenshot(page, 'intake-imported');
  });

  it.each([
    ['over the 2 MB limit', 'big.txt', Buffer.alloc(2 * 1024 * 1024 + 1, 0x61), 'that file is larger than the 2 MB this import reads'],
    [
      'in UTF-16',
      'wide.txt',
      Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('https://files.example/a.zip\n', 'utf16le')]),
      'that file is not valid UTF-8 text, so its lines cannot be read as links',
    ],
  ])('refuses a file %s with the native side’s message and keeps the text', async (_, name, bytes, message) => {
    const dialog = intake();
    const before = await dialog.getByRole('textbox', { name: 'One link per line' }).inputValue();
    const file = join(session.bridge.scratchDir, name);
    writeFileSync(file, bytes);
    session.bridge.answerNextPick(file);
    await answered('import_url_list', () => importButton().click());
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe(message);
    expect(await dialog.getByRole('textbox', { name: 'One link per line' }).inputValue()).toBe(before);
    // The page never learns where the file was.
    expect(await page.content()).not.toContain(session.bridge.scratchDir);
    await screenshot(page, `intake-import-refused-${name.replace('.txt', '')}`);
  });

  // The button is disabled while its picker is open, which drops the focus
  // to the page's body; a keyboard user must come back where they were.
  it.each([
    ['a file is picked', 'keyboard.txt'],
    ['the picker is cancelled', null],
  ])('keeps the keyboard on the import button when %s', async (_, name) => {
    let answer: string | null = null;
    if (name !== null) {
      answer = join(session.bridge.scratchDir, name);
      writeFileSync(answer, `${server.url('/listed/one.bin')}\n`);
    }
    session.bridge.answerNextPick(answer);
    await importButton().focus();
    await answered('import_url_list', () => page.keyboard.press('Enter'));
    await expect.poll(() => importButton().isEnabled()).toBe(true);
    expect(await importButton().evaluate((button) => document.activeElement === button)).toBe(true);
  });

  it('shows nothing for a cancelled picker', async () => {
    const dialog = intake();
    session.bridge.answerNextPick(null);
    await answered('import_url_list', () => importButton().click());
    expect(await dialog.getByRole('alert').count()).toBe(0);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });
});

describe('a checked name wider than the dialog', () => {
  it('is cut inside the report with its whole text as a tooltip', async () => {
    await page.getByRole('button', { name: 'Add with options…' }).click();
    const dialog = intake();
    await dialog.getByRole('textbox', { name: 'One link per line' }).fill(server.url('/named/long'));
    await answered('verify_intake', () => dialog.getByRole('button', { name: 'Verify' }).click());
    const fact = dialog.locator('.intake__verifyFact', { hasText: 'quarterly-figures' });
    await fact.waitFor();
    const fit = await fact.evaluate((element) => {
      const body = element.closest('.dialog__body')!;
      return {
        inside: element.getBoundingClientRect().right <= body.getBoundingClientRect().right,
        sideways: body.scrollWidth > body.clientWidth,
        title: element.getAttribute('title'),
        cut: getComputedStyle(element).textOverflow,
      };
    });
    expect(fit).toEqual({ inside: true, sideways: false, title: LONG_NAME, cut: 'ellipsis' });
    await screenshot(page, 'intake-verified-long-name');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });
});

describe('the page', () => {
  it('did all that with no policy violation and no console error', async () => {
    expect(await violationsOf(page)).toEqual([]);
    expect(session.problems.errors).toEqual([]);
  });
});
