import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium, openSession, screenshot, violationsOf, type Session } from './support/browser';
import { TestServer } from './support/testServer';

let browser: Browser;
let server: TestServer;
let session: Session;
let page: Page;

beforeAll(async () => {
  [browser, server] = await Promise.all([launchChromium(), TestServer.start()]);
  // Slow enough to be caught downloading, big enough not to finish.
  await server.set('/slow.bin', { size: 64 * 1024 * 1024, rate: 256 * 1024 });
  session = await openSession(browser);
  page = session.page;
  await page.goto(session.bridge.url);
  await page.getByRole('menubar', { name: 'Application' }).waitFor();
});

afterAll(async () => {
  await session?.close();
  await Promise.all([browser?.close(), server?.close()]);
});

async function choose(menu: string, item: string | RegExp) {
  await page.getByRole('menubar', { name: 'Application' }).getByRole('menuitem', { name: menu, exact: true }).click();
  await page.getByRole('menu', { name: menu }).getByRole('menuitem', { name: item }).click();
}

const reached = (cmd: string) => session.bridge.invokes.filter((i) => i.fromPage && i.cmd === cmd);
const settled = (cmd: string, n = 1) =>
  session.bridge.waitFor(() => reached(cmd).filter((i) => i.outcome).length >= n);
const schedulerRunning = async () =>
  ((await session.bridge.invoke('get_settings')) as { schedulerRunning: boolean }).schedulerRunning;

describe('every menu command reaches the native side', () => {
  it('shows the window first: frontend_ready once', async () => {
    await session.bridge.waitFor(() => session.bridge.frontendReadyCalls() === 1);
  });

  it('Pause all stops dispatching, as the native side then reports, and Resume queue starts it again', async () => {
    await session.bridge.invoke('create_queued_download', { request: { url: server.url('/slow.bin') } });
    const pauseAll = page.getByRole('menu', { name: 'Downloads' }).getByRole('menuitem', { name: 'Pause all' });
    // The page learns of the running download through its events alone.
    await page.getByRole('menubar', { name: 'Application' }).getByRole('menuitem', { name: 'Downloads' }).click();
    await expect.poll(() => pauseAll.getAttribute('aria-disabled'), { timeout: 20_000 }).toBeNull();
    await screenshot(page, 'menu-downloads-while-downloading');
    await pauseAll.click();
    await settled('pause_all_downloads');
    expect(reached('pause_all_downloads')[0]!.outcome).toMatchObject({ ok: true });
    expect(await schedulerRunning()).toBe(false);

    await choose('Downloads', 'Resume queue');
    await settled('resume_queue');
    expect(reached('resume_queue')[0]!.outcome).toMatchObject({ ok: true });
    expect(await schedulerRunning()).toBe(true);
  });

  it('Reload list reads the list again', async () => {
    const before = reached('list_downloads').length;
    await choose('Downloads', 'Reload list');
    await settled('list_downloads', before + 1);
  });

  it.each([
    ['Website', 'website', 'https://tavrine.app/'],
    ['Privacy', 'privacy', 'https://tavrine.app/privacy'],
    ['Terms', 'terms', 'https://tavrine.app/terms'],
  ])('Help › %s has the native side open its page', async (item, pageName, address) => {
    await choose('Help', new RegExp(`^${item}`));
    await session.bridge.waitFor(() => reached('open_external_page').some((i) => (i.args as { page: string }).page === pageName && i.outcome));
    await expect.poll(() => session.bridge.openedPages()).toContain(address);
  });

  it('Help › About asks for the version and, on request, the notices, shown as text', async () => {
    await choose('Help', 'About Tavrine Download');
    const dialog = page.getByRole('dialog', { name: 'About Tavrine Download' });
    await dialog.waitFor();
    await settled('installed_version');
    const version = reached('installed_version')[0]!.outcome;
    expect(version).toMatchObject({ ok: true });
    await dialog.getByText((version as { value: string }).value, { exact: true }).waitFor();
    await dialog.getByRole('button', { name: 'Open source notices' }).click();
    await settled('third_party_notices');
    const notices = reached('third_party_notices')[0]!.outcome;
    expect(notices).toMatchObject({ ok: true });
    await expect.poll(() => dialog.locator('pre.about__notices').textContent()).toBe((notices as { value: string }).value);
    await screenshot(page, 'about-with-notices');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  it('Help › Keyboard shortcuts and the Share button open their sheets', async () => {
    await choose('Help', 'Keyboard shortcuts');
    const shortcuts = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    await shortcuts.getByRole('rowheader', { name: 'Ctrl+F' }).waitFor();
    await screenshot(page, 'shortcuts');
    await shortcuts.getByRole('button', { name: 'Done' }).click();
    await shortcuts.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Share' }).click();
    const share = page.getByRole('dialog', { name: 'Share Tavrine Download' });
    expect(await share.getByRole('textbox', { name: 'Address' }).inputValue()).toBe('https://tavrine.app');
    await share.getByRole('button', { name: 'Copy link' }).click();
    // Whether this browser lets the page write the clipboard is its own affair:
    // either way the line says what happened.
    await expect
      .poll(() => share.getByRole('status').textContent())
      .toMatch(/^(Link copied to the clipboard\.|The link could not be copied\. It is selected above\.)$/);
    await screenshot(page, 'share');
    await page.keyboard.press('Escape');
    await share.waitFor({ state: 'detached' });
  });

  it('File › Exit asks the native side to quit', async () => {
    await choose('File', 'Exit');
    await settled('quit_application');
  });

  it('did all that with no policy violation and no console error', async () => {
    expect(await violationsOf(page)).toEqual([]);
    expect(session.problems.errors).toEqual([]);
  });
});
