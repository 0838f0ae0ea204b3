// Controls that disable themselves while their call runs, or that the answer
// takes away, pressed from the keyboard in Chromium against the real native
// side: the keyboard stays in the dialog or bar it was in, never on the page
// behind, and comes back to the control once it is enabled again.
import { createHash } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { launchChromium, openSession, violationsOf, type Session } from './support/browser';
import { TestServer } from './support/testServer';

let browser: Browser;
let server: TestServer;
let session: Session;
let page: Page;

const KiB = 1024;
const MiB = 1024 * KiB;
const SMALL = 'small file body';

beforeAll(async () => {
  [browser, server] = await Promise.all([launchChromium(), TestServer.start()]);
  await Promise.all([
    server.set('/page.html', {
      text: '<!doctype html><a href="/files/a.bin">A</a><a href="/files/b.bin">B</a>',
      contentType: 'text/html; charset=utf-8',
    }),
    server.set('/files/a.bin', { size: 1000, seed: 1 }),
    server.set('/files/b.bin', { size: 2000, seed: 2 }),
    server.set('/small.bin', { text: SMALL }),
    // Never finishes while the test presses its controls; its validator lets it resume.
    server.set('/slow.bin', { size: 12 * MiB, seed: 3, rate: 128 * KiB, etag: '"slow-v1"' }),
  ]);
  session = await openSession(browser, { viewport: { width: 1100, height: 720 } });
  page = session.page;
  await page.goto(session.bridge.url);
  await page.getByRole('textbox', { name: 'Download URL' }).waitFor();
  // Every time the focus is left on the page once a focus change has settled.
  await page.evaluate(() => {
    const w = window as unknown as { __drops: number };
    w.__drops = 0;
    document.addEventListener(
      'focusout',
      () =>
        setTimeout(() => {
          if (document.hasFocus() && (document.activeElement === null || document.activeElement === document.body)) w.__drops += 1;
        }, 0),
      true,
    );
  });
});

afterAll(async () => {
  await session?.close();
  await Promise.all([browser?.close(), server?.close()]);
});

const reached = (cmd: string) => session.bridge.invokes.filter((i) => i.fromPage && i.cmd === cmd);
const settledCount = (cmd: string) => reached(cmd).filter((i) => i.outcome).length;
const drops = () => page.evaluate(() => (window as unknown as { __drops: number }).__drops);

/** Presses `control` with Enter, as the keyboard does, and waits for the page's `cmd` to be answered. */
async function pressByKeyboard(control: Locator, cmd: string) {
  await control.evaluate((element) => ((window as unknown as { __pressed: Element }).__pressed = element));
  await control.focus();
  const before = settledCount(cmd);
  await page.keyboard.press('Enter');
  await session.bridge.waitFor(() => settledCount(cmd) > before, 30_000);
}

/** Where the keyboard is now: on the pressed control, elsewhere inside `region`, or on the page. */
const focusPlace = (region: Locator) =>
  region.evaluate((r) => {
    const active = document.activeElement;
    if (active === (window as unknown as { __pressed: Element }).__pressed) return 'control';
    if (active === null || active === document.body) return 'page';
    return r.contains(active) ? 'inside' : 'elsewhere';
  });

async function rowCompleted(name: string) {
  await expect
    .poll(() => page.locator('.dl-row', { hasText: name }).locator('.status-badge').textContent(), { timeout: 30_000 })
    .toBe('Completed');
}

describe('a control busy with its call, pressed from the keyboard', () => {
  it('keeps the keyboard in each dialog and gives it back to the control', async () => {
    const bar = page.getByRole('textbox', { name: 'Download URL' });
    const cases: { name: string; open: () => Promise<Locator>; control: (d: Locator) => Locator; cmd: string; done: (d: Locator) => Promise<unknown> }[] = [
      {
        name: 'Collect links: Find links',
        open: async () => {
          await page.getByRole('button', { name: 'Collect links…' }).click();
          const d = page.getByRole('dialog', { name: 'Collect links' });
          await d.getByRole('textbox', { name: 'Page address' }).fill(server.url('/page.html'));
          return d;
        },
        control: (d) => d.getByRole('button', { name: 'Find links' }),
        cmd: 'collect_links',
        done: (d) => d.locator('.collect__row').first().waitFor(),
      },
      {
        name: 'Add links: Verify',
        open: async () => {
          await bar.fill(server.url('/files/a.bin'));
          await page.getByRole('button', { name: 'Add with options…' }).click();
          await bar.fill('');
          return page.getByRole('dialog', { name: 'Add links' });
        },
        control: (d) => d.getByRole('button', { name: 'Verify' }),
        cmd: 'verify_intake',
        done: (d) => d.getByText('Checked 1 link. Nothing was added.').waitFor(),
      },
      {
        name: 'Settings: Test',
        open: async () => {
          await page.getByRole('menubar', { name: 'Application' }).getByRole('menuitem', { name: 'File', exact: true }).click();
          await page.getByRole('menu', { name: 'File' }).getByRole('menuitem', { name: 'Settings…' }).click();
          const d = page.getByRole('dialog', { name: 'Settings' });
          await d.getByRole('tab', { name: 'Network' }).click();
          await d.getByRole('textbox', { name: 'Connection test destination' }).fill(server.url('/small.bin'));
          return d;
        },
        control: (d) => d.getByRole('button', { name: 'Test', exact: true }),
        cmd: 'test_proxy_connection',
        done: (d) => d.getByRole('status').filter({ hasText: 'Reached' }).waitFor(),
      },
    ];
    for (const c of cases) {
      const dialog = await c.open();
      await dialog.waitFor();
      const before = await drops();
      await pressByKeyboard(c.control(dialog), c.cmd);
      await c.done(dialog);
      await expect.poll(() => focusPlace(dialog), { message: c.name }).toBe('control');
      expect(await drops(), c.name).toBe(before);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
  });

  it('keeps the keyboard in the details dialog while Save and Verify run, and after Save stays disabled', async () => {
    const bar = page.getByRole('textbox', { name: 'Download URL' });
    await bar.fill(server.url('/small.bin'));
    await bar.press('Enter');
    await rowCompleted('small.bin');
    await page.locator('.dl-row', { hasText: 'small.bin' }).dblclick();
    const dialog = page.getByRole('dialog', { name: 'Download details' });
    await dialog.getByRole('button', { name: 'Verify' }).waitFor();
    const before = await drops();

    await dialog.getByRole('textbox', { name: 'Expected' }).fill(createHash('sha256').update(SMALL).digest('hex'));
    // Saved, the entry equals the stored digest: Save stays disabled, the dialog keeps the keyboard.
    await pressByKeyboard(dialog.getByRole('button', { name: 'Save' }), 'set_download_expected_digest');
    await expect.poll(() => dialog.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    expect(await focusPlace(dialog)).toBe('inside');
    // Tab from there stays in the dialog, and so does Shift+Tab.
    await page.keyboard.press('Shift+Tab');
    expect(await focusPlace(dialog)).toBe('inside');

    await pressByKeyboard(dialog.getByRole('button', { name: 'Verify' }), 'verify_download_integrity');
    await dialog.locator('.details__value', { hasText: /^Verified$/ }).waitFor();
    await expect.poll(() => focusPlace(dialog)).toBe('control');
    expect(await drops()).toBe(before);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  it('keeps the keyboard on the toolbar when Pause gives way to Resume, and Resume to Pause', async () => {
    const bar = page.getByRole('textbox', { name: 'Download URL' });
    await bar.fill(server.url('/slow.bin'));
    await bar.press('Enter');
    const row = page.locator('.dl-row', { hasText: 'slow.bin' });
    await expect.poll(() => row.locator('.status-badge').textContent(), { timeout: 30_000 }).toBe('Downloading');
    await row.click();
    const toolbar = page.getByRole('toolbar', { name: 'Download actions' });
    const before = await drops();
    await pressByKeyboard(toolbar.getByRole('button', { name: 'Pause', exact: true }), 'pause_download');
    await expect.poll(() => row.locator('.status-badge').textContent(), { timeout: 30_000 }).toBe('Paused');
    expect(await focusPlace(toolbar)).toMatch(/^(control|inside)$/);
    // The next Tab goes on inside the toolbar, not from the top of the page.
    await page.keyboard.press('Tab');
    expect(await focusPlace(toolbar)).toMatch(/^(control|inside)$/);

    await pressByKeyboard(toolbar.getByRole('button', { name: 'Resume', exact: true }), 'resume_download');
    await expect.poll(() => row.locator('.status-badge').textContent(), { timeout: 30_000 }).not.toBe('Paused');
    expect(await focusPlace(toolbar)).toMatch(/^(control|inside)$/);
    expect(await drops()).toBe(before);
    await session.bridge.invoke('cancel_download', { request: { id: await row.getAttribute('data-id') } });
  });

  it('leaves the keyboard in the address field after Add empties it', async () => {
    const bar = page.getByRole('textbox', { name: 'Download URL' });
    await bar.fill(server.url('/files/b.bin'));
    const form = page.locator('form.add-url');
    const before = await drops();
    await pressByKeyboard(form.getByRole('button', { name: 'Add', exact: true }), 'create_queued_download');
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('add-url-input');
    expect(await drops()).toBe(before);
    // Typing the next address there enables Add again and leaves the keyboard where it types.
    await page.keyboard.type('http://127.0.0.1:9/next.bin');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('add-url-input');
    expect(await bar.inputValue()).toBe('http://127.0.0.1:9/next.bin');
    await bar.fill('');
  });

  it('did all that with no policy violation and no console error', async () => {
    expect(await violationsOf(page)).toEqual([]);
    expect(session.problems.errors).toEqual([]);
  });
});
