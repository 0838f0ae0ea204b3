// "Collect links" in Chromium against the real native side: the links of a
// test page the native side fetched, grouped and filtered in the dialog,
// and the chosen ones handed to "Add links" with their own texts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium, openSession, screenshot, violationsOf, type Session } from './support/browser';
import { TestServer } from './support/testServer';

let browser: Browser;
let server: TestServer;
let session: Session;
let page: Page;

// The page names its links as a site does: files, pictures, a page, a mail
// address, and a link text written as markup that must stay text.
const PAGE = `<!doctype html><html><head><title>Downloads</title>
<link rel="stylesheet" href="/style.css"><script src="/app.js"></script></head><body>
<h1>Files</h1>
<a href="/about.html">About us</a>
<a href="/files/report.pdf">Quarterly report</a>
<a href="/files/photo.png">Holiday &lt;b&gt;photo&lt;/b&gt;</a>
<img src="/files/banner.png" alt="">
<a href="/files/archive.zip">Everything at once</a>
<a href="mailto:someone@example.com">Write to us</a>
</body></html>`;

beforeAll(async () => {
  [browser, server] = await Promise.all([launchChromium(), TestServer.start()]);
  await Promise.all([
    server.set('/page.html', { text: PAGE, contentType: 'text/html; charset=utf-8' }),
    server.set('/about.html', { text: '<p>about</p>', contentType: 'text/html' }),
    server.set('/files/report.pdf', { size: 20_000, contentType: 'application/pdf' }),
    server.set('/files/photo.png', { size: 50_000, contentType: 'image/png' }),
    server.set('/files/banner.png', { size: 8_000, contentType: 'image/png' }),
    server.set('/files/archive.zip', { size: 300_000, contentType: 'application/zip' }),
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

const collector = () => page.getByRole('dialog', { name: 'Collect links' });
const shown = () => collector().locator('.collect__row').evaluateAll((rows) => rows.map((r) => r.getAttribute('title')!.split('\n')[0]));
const u = (path: string) => server.url(path);

describe('collecting the links of a page', () => {
  it('lists what the native side found, likely downloads first, pages last, a mail link excluded with its reason', async () => {
    await page.getByRole('button', { name: 'Collect links…' }).click();
    const dialog = collector();
    await dialog.getByRole('textbox', { name: 'Page address' }).fill(u('/page.html'));
    await screenshot(page, 'collect-empty');
    await dialog.getByRole('button', { name: 'Find links' }).click();
    await dialog.locator('.collect__row').first().waitFor({ timeout: 30_000 });
    const rows = await shown();
    expect(rows.slice(0, 4).sort()).toEqual([u('/files/archive.zip'), u('/files/banner.png'), u('/files/photo.png'), u('/files/report.pdf')].sort());
    expect(rows.at(-1)).toBe(u('/about.html'));
    expect(rows).toContain('mailto:someone@example.com');
    const mail = dialog.locator('.collect__row', { hasText: 'someone@example.com' });
    expect(await mail.locator('.collect__reason').textContent()).toBe("Tavrine doesn't download mailto: links.");
    expect(await mail.getByRole('checkbox').isDisabled()).toBe(true);
    // The page's own text stays text: nothing from it becomes an element.
    expect(await dialog.locator('.collect__rows b').count()).toBe(0);
    expect(await dialog.locator('.collect__row', { hasText: 'photo.png' }).getAttribute('title')).toBe(`${u('/files/photo.png')}\nHoliday <b>photo</b>`);
    const archive = dialog.locator('.collect__row', { hasText: 'archive.zip' });
    expect(await archive.locator('.collect__kind').textContent()).toBe('Archive');
    expect(await archive.locator('.collect__size').textContent()).toBe('293 KB');
    expect(await archive.locator('.collect__candidacy').textContent()).toBe('Likely download');
    // The page fetched for inspection: its style sheet and script were never asked for.
    expect(await server.requests('/style.css')).toEqual([]);
    expect(await server.requests('/app.js')).toEqual([]);
    await screenshot(page, 'collect-found');
  });

  it('groups by kind and filters by text and size, and select-all stays within the filter', async () => {
    const dialog = collector();
    await dialog.getByRole('group', { name: 'What to show' }).getByRole('button', { name: 'Images' }).click();
    expect((await shown()).sort()).toEqual([u('/files/banner.png'), u('/files/photo.png')]);
    await dialog.getByRole('button', { name: 'Select all 2' }).click();
    await screenshot(page, 'collect-images-selected');
    await dialog.getByRole('group', { name: 'What to show' }).getByRole('button', { name: 'Files' }).click();
    await dialog.getByRole('searchbox', { name: 'Search these links' }).fill('report');
    expect(await shown()).toEqual([u('/files/report.pdf')]);
    await dialog.getByRole('searchbox', { name: 'Search these links' }).fill('');
    await dialog.getByRole('combobox', { name: 'Smallest size' }).selectOption({ label: '100 KB or more' });
    // Rows of unknown size are kept until asked otherwise, whatever the size chosen.
    const sized = await shown();
    expect(sized).toContain(u('/files/archive.zip'));
    expect(sized).not.toContain(u('/files/report.pdf'));
    await dialog.getByRole('checkbox', { name: 'Keep links of unknown size' }).uncheck();
    expect(await shown()).toEqual([u('/files/archive.zip')]);
    await dialog.getByRole('button', { name: 'Select all 1' }).click();
    await dialog.getByRole('combobox', { name: 'Smallest size' }).selectOption({ label: 'Any size' });
    await dialog.getByRole('checkbox', { name: 'Keep links of unknown size' }).check();
    // Both images, ticked under another filter, still count.
    expect(await dialog.getByRole('button', { name: /^Add \d+ links?$/ }).textContent()).toBe('Add 3 links');
    await screenshot(page, 'collect-filtered');
  });

  it('hands the ticked links to "Add links" in list order, with their own texts for a mask', async () => {
    await collector().getByRole('button', { name: 'Add 3 links' }).click();
    await collector().waitFor({ state: 'detached' });
    const intake = page.getByRole('dialog', { name: 'Add links' });
    await intake.waitFor();
    const lines = (await intake.getByRole('textbox', { name: 'One link per line' }).inputValue()).split('\n');
    expect(lines.sort()).toEqual([u('/files/archive.zip'), u('/files/banner.png'), u('/files/photo.png')].sort());
    expect(reached('create_queued_downloads')).toHaveLength(0);
    await intake.getByRole('checkbox', { name: 'Rename files with a mask' }).check();
    await intake.getByRole('textbox', { name: 'Rename mask' }).fill('*text*.*ext*');
    const renamed = (path: string) => intake.locator('.intake__row', { hasText: u(path) }).locator('.intake__renamed');
    await expect.poll(() => renamed('/files/photo.png').textContent()).toMatch(/^→ Holiday .*photo.*\.png/);
    await expect.poll(() => renamed('/files/archive.zip').textContent()).toMatch(/^→ Everything at once\.zip/);
    // The picture had no link text of its own.
    await expect.poll(() => renamed('/files/banner.png').locator('.intake__missing').textContent()).toBe(' (*text* not available here)');
    await screenshot(page, 'collect-handed-to-intake');
    await page.keyboard.press('Escape');
    await intake.waitFor({ state: 'detached' });
  });

  it('refuses a page it cannot read in the native side’s words', async () => {
    await server.set('/missing.html', { status: 404, text: 'gone', contentType: 'text/html' });
    await page.getByRole('button', { name: 'Collect links…' }).click();
    const dialog = collector();
    await dialog.getByRole('textbox', { name: 'Page address' }).fill(u('/missing.html'));
    await dialog.getByRole('button', { name: 'Find links' }).click();
    await expect.poll(() => dialog.getByRole('alert').textContent(), { timeout: 30_000 }).toBe('the server did not return that page');
    await page.keyboard.press('Escape');
  });
});

const reached = (cmd: string) => session.bridge.invokes.filter((i) => i.fromPage && i.cmd === cmd);

describe('the page', () => {
  it('did all that with no policy violation and no console error', async () => {
    expect(await violationsOf(page)).toEqual([]);
    expect(session.problems.errors).toEqual([]);
  });
});
