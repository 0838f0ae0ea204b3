// Scheduling in Chromium against the real native side, in a time zone with
// daylight saving (Europe/Berlin: on 29 March 2026 the clocks jump from
// 02:00 to 03:00): a download scheduled two minutes ahead shows its start,
// and the picker refuses the skipped time and 30 February before anything
// is sent.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { launchChromium, openSession, screenshot, violationsOf, type Session } from './support/browser';
import { TestServer } from './support/testServer';

let browser: Browser;
let server: TestServer;
let session: Session;
let page: Page;

const ZONE = 'Europe/Berlin';

beforeAll(async () => {
  [browser, server] = await Promise.all([launchChromium(), TestServer.start()]);
  await server.set('/later.bin', { size: 4096, seed: 7 });
  session = await openSession(browser, { timezoneId: ZONE, viewport: { width: 1000, height: 720 } });
  page = session.page;
  await page.goto(session.bridge.url);
  await page.getByRole('textbox', { name: 'Download URL' }).waitFor();
  expect(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone)).toBe(ZONE);
});

afterAll(async () => {
  await session?.close();
  await Promise.all([browser?.close(), server?.close()]);
});

const reached = (cmd: string) => session.bridge.invokes.filter((i) => i.fromPage && i.cmd === cmd);
const row = (): Locator => page.locator('.dl-row', { hasText: 'later.bin' });
const scheduleDialog = () => page.getByRole('dialog', { name: 'Schedule download' });
const field = () => scheduleDialog().getByRole('textbox', { name: 'Start no earlier than' });

/** The wall time in Berlin, as the field is typed: "YYYY-MM-DD HH:MM". */
function berlinWallTime(at: number): string {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat('en-GB', {
      timeZone: ZONE,
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    })
      .formatToParts(new Date(at))
      .map((p) => [p.type, p.value]),
  );
  return `${parts.year}-${parts.month}-${parts.day} ${parts.hour}:${parts.minute}`;
}

describe('scheduling one download', () => {
  it('adds a download without starting it, and opens the schedule dialog from its row', async () => {
    await page.getByRole('button', { name: 'Add with options…' }).click();
    const intake = page.getByRole('dialog', { name: 'Add links' });
    await intake.getByRole('textbox', { name: 'One link per line' }).fill(server.url('/later.bin'));
    await intake.getByRole('button', { name: 'Add without starting' }).click();
    await intake.waitFor({ state: 'detached' });
    await expect.poll(() => row().locator('.status-badge').textContent()).toBe('Not started');
    await row().click();
    await page.getByRole('toolbar', { name: 'Download actions' }).getByRole('button', { name: 'Schedule', exact: true }).click();
    await scheduleDialog().waitFor();
    expect(await field().evaluate((e) => e === document.activeElement)).toBe(true);
    await screenshot(page, 'schedule-empty');
  });

  it('refuses 02:30 on 29 March, which the clocks skip: the picker will not pick it and nothing is sent', async () => {
    await field().fill('2026-03-29 02:30');
    expect(await field().getAttribute('aria-invalid')).toBe('true');
    expect(await scheduleDialog().locator('.schedule__preview').count()).toBe(0);
    await scheduleDialog().getByRole('button', { name: 'Open Start no earlier than picker' }).click();
    const picker = page.getByRole('dialog', { name: 'Start no earlier than picker' });
    await picker.getByText('March 2026').waitFor();
    expect(await picker.getByRole('button', { name: '2026-03-29' }).getAttribute('aria-pressed')).toBe('true');
    const hours = picker.getByRole('listbox', { name: 'Hour' });
    expect(await hours.getByRole('option', { name: '02' }).isDisabled()).toBe(true);
    expect(await hours.getByRole('option', { name: '03' }).isDisabled()).toBe(false);
    // The chosen cells sit near the middle of their columns, which scrolled
    // themselves and not the dialog.
    const scrolled = await picker.locator('.tp__column').evaluateAll((columns) =>
      columns.map((c) => {
        const chosen = c.querySelector('[aria-selected="true"]') as HTMLElement;
        const top = chosen.getBoundingClientRect().top - c.getBoundingClientRect().top;
        return { scrollTop: c.scrollTop, visible: top >= 0 && top + chosen.offsetHeight <= c.clientHeight };
      }),
    );
    expect(scrolled.every((s) => s.visible)).toBe(true);
    expect(scrolled[1]!.scrollTop).toBeGreaterThan(0);
    // The dialog keeps room for the panel: nothing of it is cut off.
    const [panelBottom, bodyBottom] = await page.evaluate(() => [
      document.querySelector('.tp__panel')!.getBoundingClientRect().bottom,
      document.querySelector('.dialog__body')!.getBoundingClientRect().bottom,
    ]);
    expect(panelBottom).toBeLessThanOrEqual(bodyBottom);
    await screenshot(page, 'schedule-picker-skipped-hour');
    // The day after has no gap: its 02 is there to pick.
    await picker.getByRole('button', { name: '2026-03-30' }).click();
    expect(await hours.getByRole('option', { name: '02' }).isDisabled()).toBe(false);
    expect(await field().inputValue()).toBe('2026-03-30 02:30');
    await page.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });
    expect(await scheduleDialog().isVisible()).toBe(true);

    await field().fill('2026-03-29 02:30');
    await scheduleDialog().getByRole('button', { name: 'Schedule', exact: true }).click();
    await expect
      .poll(() => scheduleDialog().getByRole('alert').textContent())
      .toBe('That local time does not exist on that date — the clocks move forward. Pick another time.');
    expect(reached('schedule_download')).toHaveLength(0);
    await screenshot(page, 'schedule-refused-clock-change');
  });

  it('refuses 30 February as a date that does not exist, not as a clock change, and shows no carried-over day', async () => {
    await field().fill('2026-02-30 10:00');
    expect(await scheduleDialog().getByRole('alert').count()).toBe(0);
    expect(await field().getAttribute('aria-invalid')).toBe('true');
    await scheduleDialog().getByRole('button', { name: 'Open Start no earlier than picker' }).click();
    const picker = page.getByRole('dialog', { name: 'Start no earlier than picker' });
    await picker.getByText('February 2026').waitFor();
    expect(await picker.locator('.tp__day[aria-pressed="true"]').count()).toBe(0);
    await screenshot(page, 'schedule-picker-30-february');
    await page.keyboard.press('Escape');
    await scheduleDialog().getByRole('button', { name: 'Schedule', exact: true }).click();
    await expect
      .poll(() => scheduleDialog().getByRole('alert').textContent())
      .toBe('There is no 30 February 2026 — February 2026 has 28 days. Pick another date.');
    expect(reached('schedule_download')).toHaveLength(0);
    await screenshot(page, 'schedule-refused-30-february');
  });

  it('schedules two minutes ahead: the preview names the zone, the native side stores the instant, the row shows its start', async () => {
    // Whole minutes: the field has no seconds.
    const at = Math.ceil((Date.now() + 2 * 60_000) / 60_000) * 60_000;
    const typed = berlinWallTime(at);
    await field().fill(typed);
    await expect.poll(() => scheduleDialog().locator('.schedule__preview').textContent()).toMatch(/ · Europe\/Berlin$/);
    await screenshot(page, 'schedule-preview');
    await scheduleDialog().getByRole('button', { name: 'Schedule', exact: true }).click();
    await scheduleDialog().waitFor({ state: 'detached' });
    const sent = reached('schedule_download');
    expect(sent).toHaveLength(1);
    expect((sent[0]!.args as { request: { at: number } }).request.at).toBe(at);
    const list = (await session.bridge.invoke('list_downloads')) as { displayName: string; status: string; scheduledStartAt: number | null }[];
    expect(list.find((d) => d.displayName === 'later.bin')).toMatchObject({ status: 'queued', scheduledStartAt: at });
    const [, month, day, clock] = /^\d{4}-(\d{2})-(\d{2}) (\d{2}:\d{2})$/.exec(typed)!;
    await expect.poll(() => row().locator('.dl-cell--when').textContent()).toBe(`Starts ${month}/${day} ${clock}`);
    expect(await row().locator('.status-badge').textContent()).toBe('Scheduled');
    await screenshot(page, 'schedule-row-starts');
  });

  it('is refused by the native side for a time that has passed, with its message under the field', async () => {
    await page.getByRole('toolbar', { name: 'Download actions' }).getByRole('button', { name: 'Reschedule' }).click();
    const dialog = page.getByRole('dialog', { name: 'Change scheduled time' });
    const box = dialog.getByRole('textbox', { name: 'Start no earlier than' });
    await box.fill('2020-01-01 10:00');
    await dialog.getByRole('button', { name: 'Change time' }).click();
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe('pick a time that has not already passed');
    expect(await box.inputValue()).toBe('2020-01-01 10:00');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });
});

describe('a name with no place to break', () => {
  it('wraps inside the schedule dialog instead of running past its edge', async () => {
    const name = `${'quarterlyfigures'.repeat(12)}.zip`;
    const candidates = [{ id: 'long', url: `http://127.0.0.1:9/${name}`, text: null }];
    await session.bridge.invoke('create_queued_downloads', { request: { candidates, renameMask: null, intent: 'addOnly' } });
    await page.getByRole('menubar', { name: 'Application' }).getByRole('menuitem', { name: 'Downloads' }).click();
    await page.getByRole('menu', { name: 'Downloads' }).getByRole('menuitem', { name: 'Reload list' }).click();
    await page.locator('.dl-row', { hasText: 'quarterlyfigures' }).click();
    await page.getByRole('toolbar', { name: 'Download actions' }).getByRole('button', { name: 'Schedule', exact: true }).click();
    const dialog = scheduleDialog();
    await dialog.waitFor();
    const fit = await dialog.evaluate((panel) => {
      const body = panel.querySelector('.dialog__body')!;
      const shown = body.querySelector('strong')!;
      return {
        text: shown.textContent,
        inside: shown.getBoundingClientRect().right <= body.getBoundingClientRect().right,
        sideways: body.scrollWidth > body.clientWidth,
      };
    });
    expect(fit).toEqual({ text: name, inside: true, sideways: false });
    await screenshot(page, 'schedule-long-name');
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
