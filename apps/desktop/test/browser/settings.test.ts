// The settings dialog in Chromium against the real native side: every
// control changes the stored setting, read back through get_settings; the
// proxy password is write-only; the connection test reports the test
// proxy's answers, before and after the native side restarts on what was
// saved.
import { lookup } from 'node:dns/promises';
import { mkdirSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { launchChromium, openSession, screenshot, violationsOf, type Session } from './support/browser';
import { pageHolds } from './support/pageState';
import { TestServer } from './support/testServer';

let browser: Browser;
let server: TestServer;
let session: Session;
let page: Page;

type Stored = {
  downloadLocationKind: string;
  maxActiveDownloads: number;
  perHostDownloadLimit: number | null;
  globalDownloadLimitBps: number | null;
  notifyCompleted: boolean;
  notifyFailed: boolean;
  completionSound: boolean;
  completionSoundVolume: number;
  completionSoundSupported: boolean;
  downloadWindowMode: string;
  downloadWindowStart: string | null;
  downloadWindowEnd: string | null;
  proxy: {
    activeMode: string;
    savedMode: string;
    restartRequired: boolean;
    httpEndpoint: string | null;
    username: string | null;
    passwordSaved: boolean;
  };
};

const stored = async () => (await session.bridge.invoke('get_settings')) as Stored;
const reached = (cmd: string) => session.bridge.invokes.filter((i) => i.fromPage && i.cmd === cmd);
const settledCount = (cmd: string) => reached(cmd).filter((i) => i.outcome).length;
/** Runs `act` and waits until the page's `cmd` it caused has been answered. */
async function answered(cmd: string, act: () => Promise<unknown>) {
  const before = settledCount(cmd);
  await act();
  await session.bridge.waitFor(() => settledCount(cmd) > before);
}

let dialog: Locator;

async function openSettings() {
  await page.getByRole('menubar', { name: 'Application' }).getByRole('menuitem', { name: 'File', exact: true }).click();
  await page.getByRole('menu', { name: 'File' }).getByRole('menuitem', { name: 'Settings…' }).click();
  dialog = page.getByRole('dialog', { name: 'Settings' });
  await dialog.waitFor();
  await session.bridge.waitFor(() => settledCount('get_settings') > 0);
}

const tab = (name: string) => dialog.getByRole('tab', { name });

beforeAll(async () => {
  [browser, server] = await Promise.all([launchChromium(), TestServer.start()]);
  await server.set('/ok.bin', { text: 'hello', ranges: false });
  session = await openSession(browser, { viewport: { width: 920, height: 680 } });
  page = session.page;
  await page.goto(session.bridge.url);
  await page.getByRole('menubar', { name: 'Application' }).waitFor();
  await openSettings();
});

afterAll(async () => {
  await session?.close();
  await Promise.all([browser?.close(), server?.close()]);
});

describe('General', () => {
  it('stores each notification switch, the sound switch and the volume', async () => {
    const before = await stored();
    await screenshot(page, 'settings-general');
    await answered('set_download_notification', () => dialog.getByRole('checkbox', { name: 'Notify when a download completes' }).click());
    await answered('set_download_notification', () => dialog.getByRole('checkbox', { name: 'Notify when a download fails' }).click());
    let now = await stored();
    expect([now.notifyCompleted, now.notifyFailed]).toEqual([!before.notifyCompleted, !before.notifyFailed]);
    await expect.poll(() => dialog.getByRole('checkbox', { name: 'Notify when a download completes' }).isChecked()).toBe(now.notifyCompleted);

    const sound = dialog.getByRole('checkbox', { name: /^Play a sound when a download completes/ });
    if (!before.completionSoundSupported) {
      // This service found no sound output: the switch says so and stays off.
      expect(await sound.isDisabled()).toBe(true);
      await dialog.getByText('— not available on this system yet').waitFor();
      return;
    }
    await answered('set_completion_sound', () => sound.click());
    expect(reached('set_completion_sound').at(-1)!.outcome).toMatchObject({ ok: true });
    now = await stored();
    expect(now.completionSound).toBe(!before.completionSound);
    if (!now.completionSound) await answered('set_completion_sound', () => sound.click());
    const slider = dialog.getByRole('slider', { name: 'Volume' });
    await slider.waitFor();
    // The keyboard moves the slider one step (5) at a time; each step is stored.
    await slider.focus();
    await answered('set_completion_sound_volume', () => page.keyboard.press('ArrowRight'));
    expect((await stored()).completionSoundVolume).toBe(before.completionSoundVolume + 5);
    await expect.poll(() => dialog.locator('.settings__sound-value').textContent()).toBe(`${before.completionSoundVolume + 5}%`);
    await screenshot(page, 'settings-general-sound');
  });

  it('keeps the accent choice in the page, not in the native settings', async () => {
    // The radio itself is visually hidden; its label is what a person clicks.
    await dialog.locator('label.accents__option', { hasText: 'Rose' }).click();
    expect(await dialog.getByRole('radio', { name: /Rose/ }).isChecked()).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem('qel.accent'))).toBe('rose');
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-accent'))).toBe('rose');
  });
});

describe('Downloads', () => {
  it('stores the folder chosen in the native picker, and a cancelled pick changes nothing', async () => {
    await tab('Downloads').click();
    await expect.poll(() => dialog.locator('.settings__value').first().textContent()).toBe('Downloads folder');
    const folder = join(session.bridge.scratchDir, 'chosen folder');
    mkdirSync(folder);
    session.bridge.answerNextPick(folder);
    await answered('choose_and_set_download_directory', () => dialog.getByRole('button', { name: 'Change…' }).click());
    expect((await stored()).downloadLocationKind).toBe('custom');
    await expect.poll(() => dialog.locator('.settings__value').first().textContent()).toBe('Custom folder');
    // The page never sees where it is.
    expect(await pageHolds(page, 'chosen folder')).toEqual([]);
    session.bridge.answerNextPick(null);
    await answered('choose_and_set_download_directory', () => dialog.getByRole('button', { name: 'Change…' }).click());
    expect((await stored()).downloadLocationKind).toBe('custom');
    expect(await dialog.getByRole('alert').count()).toBe(0);
  });

  it('gives the keyboard back to Change… once the picker has closed', async () => {
    const change = dialog.getByRole('button', { name: 'Change…' });
    session.bridge.answerNextPick(null);
    await change.focus();
    await answered('choose_and_set_download_directory', () => page.keyboard.press('Enter'));
    await expect.poll(() => change.isEnabled()).toBe(true);
    expect(await change.evaluate((button) => document.activeElement === button)).toBe(true);
  });

  it('stores the two limits; Off per host is stored as no limit', async () => {
    await answered('set_max_active_downloads', () => dialog.getByRole('combobox', { name: 'Maximum active downloads' }).selectOption('5'));
    await answered('set_per_host_download_limit', () =>
      dialog.getByRole('combobox', { name: 'Maximum downloads from the same host' }).selectOption('2'),
    );
    let now = await stored();
    expect([now.maxActiveDownloads, now.perHostDownloadLimit]).toEqual([5, 2]);
    await answered('set_per_host_download_limit', () =>
      dialog.getByRole('combobox', { name: 'Maximum downloads from the same host' }).selectOption('off'),
    );
    now = await stored();
    expect(now.perHostDownloadLimit).toBeNull();
  });

  it('turns the download window on with times picked in the picker, and off again', async () => {
    await dialog.getByRole('combobox', { name: 'Download window' }).selectOption('window');
    // Nothing is sent while a time is missing: the start picker opens instead.
    const startPicker = page.getByRole('dialog', { name: 'Download window start picker' });
    await startPicker.waitFor();
    await startPicker.getByRole('listbox', { name: 'Hour' }).getByRole('option', { name: '22' }).click();
    await startPicker.getByRole('listbox', { name: 'Minute' }).getByRole('option', { name: '30' }).click();
    await screenshot(page, 'settings-window-picker');
    await startPicker.getByRole('button', { name: 'Done' }).click();
    await dialog.getByRole('textbox', { name: 'Download window end' }).fill('0615');
    expect(reached('set_download_window')).toHaveLength(0);
    expect(await dialog.getByRole('textbox', { name: 'Download window end' }).inputValue()).toBe('06:15');
    await answered('set_download_window', () => dialog.getByRole('button', { name: 'Apply', exact: true }).click());
    let now = await stored();
    expect([now.downloadWindowMode, now.downloadWindowStart, now.downloadWindowEnd]).toEqual(['window', '22:30', '06:15']);
    await screenshot(page, 'settings-downloads');
    await answered('set_download_window', () => dialog.getByRole('combobox', { name: 'Download window' }).selectOption('off'));
    now = await stored();
    expect([now.downloadWindowMode, now.downloadWindowStart, now.downloadWindowEnd]).toEqual(['off', '22:30', '06:15']);
    // Hours changed while the window is off are kept for when it is turned on.
    await dialog.getByRole('textbox', { name: 'Download window start' }).fill('0700');
    const apply = dialog.getByRole('button', { name: 'Apply', exact: true });
    await answered('set_download_window', () => apply.click());
    now = await stored();
    expect([now.downloadWindowMode, now.downloadWindowStart, now.downloadWindowEnd]).toEqual(['off', '07:00', '06:15']);
    expect(await apply.isDisabled()).toBe(true);
  });

  it('stores the speed limit from the mode, the number (on leaving it) and the unit, and shows a refusal', async () => {
    const mode = dialog.getByRole('combobox', { name: 'Global download speed' });
    await answered('set_global_download_limit', () => mode.selectOption('limited'));
    expect((await stored()).globalDownloadLimitBps).toBe(4 * 1048576);
    const number = dialog.getByRole('spinbutton', { name: 'Speed limit' });
    await number.fill('12');
    await answered('set_global_download_limit', () => number.blur());
    expect((await stored()).globalDownloadLimitBps).toBe(12 * 1048576);
    await answered('set_global_download_limit', () => dialog.getByRole('combobox', { name: 'Speed limit unit' }).selectOption('KiB/s'));
    // 12 KiB/s is below what the native side allows: its own sentence, nothing stored.
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe('the speed limit must be between 64 KiB/s and 10 GiB/s');
    expect((await stored()).globalDownloadLimitBps).toBe(12 * 1048576);
    await expect.poll(() => dialog.getByText('12 MiB/s in total, shared by all active downloads.').count()).toBe(1);
    await number.fill('512');
    await answered('set_global_download_limit', () => number.blur());
    expect((await stored()).globalDownloadLimitBps).toBe(512 * 1024);
    await expect.poll(() => dialog.getByText('512 KiB/s in total, shared by all active downloads.').count()).toBe(1);
    await answered('set_global_download_limit', () => mode.selectOption('unlimited'));
    expect((await stored()).globalDownloadLimitBps).toBeNull();
  });

  it('answers a negative or an enormous speed number with the native range, not an unreadable request', async () => {
    const mode = dialog.getByRole('combobox', { name: 'Global download speed' });
    await answered('set_global_download_limit', () => mode.selectOption('limited'));
    const before = (await stored()).globalDownloadLimitBps;
    const number = dialog.getByRole('spinbutton', { name: 'Speed limit' });
    for (const typed of ['-5', '99999999999999999999']) {
      await number.fill(typed);
      await answered('set_global_download_limit', () => number.blur());
      await expect.poll(() => dialog.getByRole('alert').textContent()).toBe('the speed limit must be between 64 KiB/s and 10 GiB/s');
      expect((await stored()).globalDownloadLimitBps).toBe(before);
    }
    await answered('set_global_download_limit', () => mode.selectOption('unlimited'));
  });
});

describe('Network', () => {
  let proxyUrl: string;
  let proxyPort: string;
  const wrong = 'pw-7Kq2-not-this-one';
  const right = 'pw-9Zx4-the-right-one';

  const applyProxy = () => answered('set_proxy_settings', () => dialog.getByRole('button', { name: 'Apply proxy settings' }).click());

  async function runTest(destination: string) {
    const box = dialog.getByRole('textbox', { name: 'Connection test destination' });
    await box.fill(destination);
    await answered('test_proxy_connection', () => dialog.getByRole('button', { name: 'Test', exact: true }).click());
    const last = reached('test_proxy_connection').at(-1)!;
    expect(last.outcome).toMatchObject({ ok: true });
    return (last.outcome as { value: { outcome: string; route: string | null; detail: string; status: number | null } }).value;
  }

  async function restartOnSaved() {
    await session.bridge.restart();
    await page.reload();
    await page.getByRole('menubar', { name: 'Application' }).waitFor();
    await openSettings();
    await tab('Network').click();
  }

  beforeAll(async () => {
    proxyUrl = await server.proxy({ username: 'alice', password: right });
    proxyPort = new URL(proxyUrl).port;
  });

  it('saves a manual proxy with a password that is never shown and not kept by the page after saving', async () => {
    await tab('Network').click();
    await dialog.getByRole('combobox', { name: 'Proxy' }).selectOption('manual');
    await dialog.getByRole('textbox', { name: 'HTTP proxy endpoint' }).fill(`127.0.0.1:${proxyPort}`);
    await dialog.getByRole('textbox', { name: 'Proxy user name' }).fill('alice');
    const password = dialog.getByLabel('Proxy password');
    expect(await password.getAttribute('type')).toBe('password');
    expect(await password.getAttribute('placeholder')).toBe('required');
    await password.fill(wrong);
    await screenshot(page, 'settings-network-manual');
    await applyProxy();
    const sent = reached('set_proxy_settings').at(-1)!;
    expect((sent.args as { request: { password: string } }).request.password).toBe(wrong);
    const now = await stored();
    expect(now.proxy).toMatchObject({ savedMode: 'manual', activeMode: 'direct', restartRequired: true, username: 'alice', passwordSaved: true });
    expect(now.proxy.httpEndpoint).toContain(proxyPort);
    // Neither the answer nor the page holds it now.
    expect(JSON.stringify(sent.outcome)).not.toContain(wrong);
    await expect.poll(() => password.inputValue()).toBe('');
    expect(await password.getAttribute('placeholder')).toBe('saved - type to replace');
    expect(await pageHolds(page, wrong)).toEqual([]);
    await expect.poll(() => dialog.getByRole('status').filter({ hasText: 'Restart Tavrine Download' }).count()).toBe(1);
    await dialog.getByRole('status').filter({ hasText: 'Restart Tavrine Download' }).scrollIntoViewIfNeeded();
    await screenshot(page, 'settings-network-saved');
  });

  it('tests the route in force, not the one saved, until the native side restarts', async () => {
    const report = await runTest(server.url('/ok.bin'));
    expect(report).toMatchObject({ outcome: 'reached', route: 'direct' });
    await expect
      .poll(() => dialog.getByRole('status').filter({ hasText: report.detail }).textContent())
      .toContain('This tested the settings in force now, not the ones you saved — restart to test those.');
    expect(await server.proxyRequests(proxyUrl)).toHaveLength(0);
  });

  it('after a restart, reports the test proxy refusing the saved password', async () => {
    await restartOnSaved();
    expect((await stored()).proxy).toMatchObject({ activeMode: 'manual', restartRequired: false, passwordSaved: true });
    // The password box starts empty: a saved password never crosses to the page.
    expect(await dialog.getByLabel('Proxy password').inputValue()).toBe('');
    const report = await runTest('http://files.example/a.iso');
    expect(report).toMatchObject({ outcome: 'proxyAuthenticationRejected', route: 'proxied', status: 407 });
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe(report.detail);
    expect(report.detail).toBe('The proxy refused the user name and password. Check them in this panel, save, and restart.');
    await dialog.getByRole('alert').scrollIntoViewIfNeeded();
    const seen = await server.proxyRequests(proxyUrl);
    expect(seen.at(-1)).toMatchObject({ status: 407, authorized: true });
    await screenshot(page, 'settings-network-test-refused');
  });

  it('after saving the right password and a restart, reaches a destination through the proxy', async () => {
    await dialog.getByLabel('Proxy password').fill(right);
    await applyProxy();
    await expect.poll(() => dialog.getByLabel('Proxy password').inputValue()).toBe('');
    expect(await pageHolds(page, right)).toEqual([]);
    await restartOnSaved();
    // This machine's own name, when it resolves to loopback only: served by
    // the proxy, not excluded from it as localhost is.
    const name = hostname();
    const addresses = await lookup(name, { all: true }).catch(() => []);
    if (addresses.length === 0 || !addresses.every((a) => a.address.startsWith('127.'))) return;
    const url = new URL(server.url('/ok.bin'));
    url.hostname = name;
    const report = await runTest(url.toString());
    expect(report).toMatchObject({ outcome: 'reached', route: 'proxied' });
    expect(report.detail).toMatch(/^Reached through the proxy\./);
    await expect.poll(() => dialog.getByRole('status').filter({ hasText: 'Reached through the proxy' }).count()).toBe(1);
    await dialog.getByRole('status').filter({ hasText: 'Reached through the proxy' }).scrollIntoViewIfNeeded();
    expect((await server.proxyRequests(proxyUrl)).at(-1)).toMatchObject({ status: 0, authorized: true });
    await screenshot(page, 'settings-network-test-reached');
  });

  it('reports a proxy that no longer answers', async () => {
    await server.closeProxy(proxyUrl);
    const report = await runTest('http://files.example/a.iso');
    expect(report.outcome).toBe('unreachable');
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe(report.detail);
  });
});

describe('Updates', () => {
  it('shows the panel without starting a check', async () => {
    await tab('Updates').click();
    await dialog.getByText('Not checked yet').waitFor();
    expect(reached('check_update')).toHaveLength(0);
    await screenshot(page, 'settings-updates');
  });
});

describe('the page', () => {
  it('did all that with no policy violation and no console error', async () => {
    expect(await violationsOf(page)).toEqual([]);
    expect(session.problems.errors).toEqual([]);
  });
});
