// What a screen reader and a person who needs contrast meet: axe-core run
// inside the page over every view and dialog, with rows in each status the
// real native side reaches, in the light and the dark theme. A finding of
// the WCAG A and AA rules fails the view; contrast pairs that the colour
// tokens themselves fall short on are listed apart until the colours are
// chosen again.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page, Browser } from 'playwright-core';
import { startBridge, type Bridge } from './support/bridge';
import { launchChromium, openSession, screenshot, violationsOf, type Session } from './support/browser';
import { TestServer } from './support/testServer';

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** The rule sets run: WCAG 2.x levels A and AA. Best-practice rules are advice, not faults. */
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];
/**
 * Rules of those sets left out, each with why. The day buttons of the date
 * picker are named by their whole date ("2026-12-01") while they show the
 * day's number alone; that name is the picker's own choice.
 */
const LEFT_OUT = ['label-content-name-mismatch'];
/**
 * Controls small on purpose, which the target-size rule alone passes over:
 * the tick boxes are 13 px, a row being 25 px high, and the time picker's
 * hour and minute cells are one line of 12 px figures. Any other control
 * must still be large enough.
 */
const SMALL_ON_PURPOSE = ['.dl-row__tick', '.tp__cell'];

type Theme = 'light' | 'dark';

/**
 * Text and background pairs of the colour tokens that fall below 4.5:1,
 * kept until the colours are chosen again; any other pair fails. Each entry
 * is also expected to be met, so one that is fixed is taken off the list.
 */
const SHORT_PAIRS: readonly { theme: Theme; fg: string; bg: string; where: string }[] = [
  { theme: 'light', fg: '#8f6509', bg: '#f4ecd9', where: 'the word of a queued, scheduled or downloading status badge (accent-text on accent-soft)' },
  { theme: 'light', fg: '#c83b3c', bg: '#f4ecd9', where: 'the error line of a selected failed row (danger on accent-soft)' },
  { theme: 'light', fg: '#198042', bg: '#f4ecd9', where: '"Complete" on a selected completed row (success on accent-soft)' },
  { theme: 'light', fg: '#8f6509', bg: '#e8ebef', where: 'a menu bar button whose menu is open (accent-text on surface-hover)' },
  { theme: 'dark', fg: '#8b929b', bg: '#343a42', where: 'the detail of a focused menu item (text-subtle on surface-hover)' },
  { theme: 'dark', fg: '#ffffff', bg: '#f06262', where: 'the label of a danger button (white on danger)' },
];

interface Finding {
  rule: string;
  target: string;
  summary: string;
  fg?: string;
  bg?: string;
}

/**
 * What axe no longer checks or cannot see: an id given twice, and a label
 * whose "for" names no field, so that the field is left without its name.
 */
function ownFindings(): Finding[] {
  const found: Finding[] = [];
  const counts = new Map<string, number>();
  for (const element of document.querySelectorAll('[id]')) counts.set(element.id, (counts.get(element.id) ?? 0) + 1);
  for (const [id, n] of counts) if (n > 1) found.push({ rule: 'duplicate-id', target: `#${id}`, summary: `${n} elements have this id` });
  for (const label of document.querySelectorAll('label[for]')) {
    const field = document.getElementById(label.getAttribute('for')!);
    if (!field || !field.matches('input, select, textarea, button, meter, output, progress')) {
      found.push({ rule: 'label-for', target: `label[for="${label.getAttribute('for')}"]`, summary: `names no field: ${label.textContent}` });
    }
  }
  return found;
}

async function audit(page: Page): Promise<Finding[]> {
  // Evaluated through the debugging protocol, which the page's script policy does not govern.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  const own = await page.evaluate(ownFindings);
  const axeFindings = await page.evaluate(
    async ({ tags, leftOut, small }) => {
      type Node = { target: string[]; failureSummary?: string; any: { data?: { fgColor?: string; bgColor?: string } }[] };
      type Result = { id: string; nodes: Node[] };
      const axe = (window as unknown as { axe: { run(context: unknown, options: unknown): Promise<{ violations: Result[] }> } }).axe;
      const rules = Object.fromEntries([...leftOut, 'target-size'].map((id) => [id, { enabled: false }]));
      const all = await axe.run(document, { runOnly: { type: 'tag', values: tags }, rules, resultTypes: ['violations'] });
      const sized = await axe.run(
        { include: [document], exclude: small.map((selector) => [selector]) },
        { runOnly: { type: 'rule', values: ['target-size'] }, resultTypes: ['violations'] },
      );
      return [...all.violations, ...sized.violations].flatMap((v) =>
        v.nodes.map((n) => {
          const data = n.any.find((check) => check.data?.fgColor !== undefined)?.data;
          return {
            rule: v.id,
            target: n.target.join(' '),
            summary: (n.failureSummary ?? '').replace(/\s+/g, ' ').trim(),
            ...(data ? { fg: data.fgColor, bg: data.bgColor } : {}),
          };
        }),
      );
    },
    { tags: TAGS, leftOut: LEFT_OUT, small: SMALL_ON_PURPOSE },
  );
  return [...own, ...axeFindings];
}

const KiB = 1024;
const MiB = 1024 * KiB;

let browser: Browser;
let server: TestServer;
let bridge: Bridge;
let empty: Bridge;

type Listed = { displayName: string; id: string; status: string };

async function reach(name: string, status: string): Promise<Listed> {
  const until = Date.now() + 30_000;
  for (;;) {
    const list = (await bridge.invoke('list_downloads')) as Listed[];
    const row = list.find((d) => d.displayName === name);
    if (row?.status === status) return row;
    if (Date.now() > until) throw new Error(`${name} stayed ${row?.status ?? 'unlisted'}, not ${status}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
const create = async (path: string) =>
  (await bridge.invoke('create_queued_download', { request: { url: server.url(path) } })) as { id: string };

beforeAll(async () => {
  [browser, server, bridge, empty] = await Promise.all([launchChromium(), TestServer.start(), startBridge(), startBridge()]);
  await Promise.all([
    server.set('/done.bin', { size: 4096, seed: 1 }),
    server.set('/gone.bin', { status: 404 }),
    server.set('/busy.bin', { status: 503 }),
    // Slow enough never to finish while the views are looked at.
    server.set('/paused.bin', { size: 64 * MiB, rate: 64 * KiB, etag: '"paused-v1"' }),
    server.set('/canceled.bin', { size: 64 * MiB, rate: 64 * KiB }),
    server.set('/running.bin', { size: 64 * MiB, rate: 64 * KiB }),
    server.set('/waiting.bin', { size: 4096 }),
    server.set('/held.bin', { size: 4096 }),
    server.set('/later.bin', { size: 4096 }),
    server.set('/page.html', {
      text: '<html><body><a href="/files/a.zip">Archive</a> <a href="/b.png">Picture</a> <img src="/c.jpg"> <a href="/d.mp4">Film</a> <a href="mailto:x@example.com">Mail</a></body></html>',
      contentType: 'text/html',
    }),
  ]);
  await create('/done.bin');
  await reach('done.bin', 'completed');
  await create('/gone.bin');
  await reach('gone.bin', 'failed');
  await create('/busy.bin');
  await reach('busy.bin', 'retry_wait');
  const paused = await create('/paused.bin');
  await reach('paused.bin', 'downloading');
  await bridge.invoke('pause_download', { request: { id: paused.id } });
  await reach('paused.bin', 'paused');
  const canceled = await create('/canceled.bin');
  await reach('canceled.bin', 'downloading');
  await bridge.invoke('cancel_download', { request: { id: canceled.id } });
  await reach('canceled.bin', 'canceled');
  // One slot: the running download keeps the next one queued.
  await bridge.invoke('set_max_active_downloads', { request: { maxActiveDownloads: 1 } });
  await create('/running.bin');
  await reach('running.bin', 'downloading');
  await create('/waiting.bin');
  await bridge.invoke('create_queued_downloads', {
    request: {
      candidates: [
        { id: 'held', url: server.url('/held.bin'), text: null },
        { id: 'later', url: server.url('/later.bin'), text: null },
      ],
      renameMask: null,
      intent: 'addOnly',
    },
  });
  await reach('held.bin', 'held');
  const later = await reach('later.bin', 'held');
  await bridge.invoke('schedule_download', { request: { id: later.id, at: Date.now() + 2 * 86_400_000 } });
  await reach('later.bin', 'queued');
  await reach('waiting.bin', 'queued');
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await Promise.all([bridge?.close(), empty?.close(), server?.close()]);
});

const row = (page: Page, name: string): Locator => page.locator('.dl-row', { hasText: name });
const toolbar = (page: Page) => page.getByRole('toolbar', { name: 'Download actions' });
const dialog = (page: Page, name?: string) => (name === undefined ? page.getByRole('dialog').first() : page.getByRole('dialog', { name }));
const appMenu = (page: Page, menu: string) =>
  page.getByRole('menubar', { name: 'Application' }).getByRole('menuitem', { name: menu, exact: true });

async function choose(page: Page, menu: string, item: string | RegExp) {
  await appMenu(page, menu).click();
  await page.getByRole('menu', { name: menu }).getByRole('menuitem', { name: item }).click();
}

async function closeDialogs(page: Page) {
  for (let i = 0; i < 4 && (await page.getByRole('dialog').count()) > 0; i += 1) await page.keyboard.press('Escape');
  await page.getByRole('dialog').first().waitFor({ state: 'detached' });
}

async function selectRow(page: Page, name: string) {
  await row(page, name).click();
  await expect.poll(() => row(page, name).getAttribute('aria-selected')).toBe('true');
}

async function openIntake(page: Page, text: string): Promise<Locator> {
  await page.getByRole('button', { name: 'Add with options…' }).click();
  const intake = dialog(page, 'Add links');
  await intake.getByRole('textbox', { name: 'One link per line' }).fill(text);
  return intake;
}

async function openCollect(page: Page): Promise<Locator> {
  await page.getByRole('button', { name: 'Collect links…' }).click();
  return dialog(page, 'Collect links');
}

async function findLinks(page: Page, address: string): Promise<Locator> {
  const collect = await openCollect(page);
  await collect.getByRole('textbox', { name: 'Page address' }).fill(address);
  await collect.getByRole('button', { name: 'Find links' }).click();
  await collect.getByRole('button', { name: 'Find links' }).waitFor();
  return collect;
}

async function openSettings(page: Page, tab: string): Promise<Locator> {
  await choose(page, 'File', 'Settings…');
  const settings = dialog(page, 'Settings');
  await settings.getByRole('tab', { name: tab }).click();
  await settings.getByRole('tabpanel', { name: tab }).waitFor();
  return settings;
}

async function openDetails(page: Page, name: string): Promise<Locator> {
  await selectRow(page, name);
  await toolbar(page).getByRole('button', { name: 'Details' }).click();
  const details = dialog(page);
  await details.locator('.details__loading').waitFor({ state: 'detached' });
  await details.getByText('File name').waitFor();
  return details;
}

/** The buttons of a group that draws its chosen one: exactly that one reports itself pressed. */
async function pressedIn(group: Locator): Promise<(string | null)[]> {
  return group.getByRole('button').evaluateAll((buttons) => buttons.map((b) => b.getAttribute('aria-pressed')));
}

interface View {
  name: string;
  /** Brings the view on screen, checking on the way what the audit cannot see. */
  show(page: Page): Promise<void>;
  /** Leaves the page as the next view expects it: the list, nothing open. */
  leave?(page: Page): Promise<void>;
}

const VIEWS: View[] = [
  { name: 'the list with rows in every status reached', show: async () => {} },
  ...(
    [
      ['downloading', 'running.bin'],
      ['paused', 'paused.bin'],
      ['queued for a slot', 'waiting.bin'],
      ['not started', 'held.bin'],
      ['scheduled', 'later.bin'],
      ['retrying', 'busy.bin'],
      ['failed', 'gone.bin'],
      ['canceled', 'canceled.bin'],
      ['completed', 'done.bin'],
    ] as const
  ).map(([status, name]) => ({
    name: `the list with the ${status} row selected`,
    show: (page: Page) => selectRow(page, name),
  })),
  {
    name: 'the list with rows ticked for removal',
    show: async (page) => {
      await row(page, 'done.bin').getByRole('checkbox').check();
      await row(page, 'running.bin').getByRole('checkbox').check();
      // The count is announced politely as it changes.
      await toolbar(page).locator('[aria-live="polite"]').getByText('2 selected').waitFor();
    },
    leave: (page) => toolbar(page).getByRole('button', { name: 'Clear' }).click(),
  },
  {
    name: 'the list with no row matching the search',
    show: async (page) => {
      await page.getByRole('searchbox', { name: 'Search downloads' }).fill('no such name');
      await page.getByRole('note').getByText('No downloads match this filter.').waitFor();
    },
    leave: (page) => page.getByRole('searchbox', { name: 'Search downloads' }).fill(''),
  },
  ...['File', 'Downloads', 'View', 'Help'].map((menu) => ({
    name: `the ${menu} menu`,
    show: async (page: Page) => {
      await appMenu(page, menu).click();
      await page.getByRole('menu', { name: menu }).waitFor();
    },
    leave: (page: Page) => page.keyboard.press('Escape'),
  })),
  {
    name: 'the Select menu of the toolbar',
    show: async (page) => {
      await page.getByRole('menubar', { name: 'Selection' }).getByRole('menuitem', { name: 'Select downloads' }).click();
      await page.getByRole('menu', { name: 'Select' }).waitFor();
    },
    leave: (page) => page.keyboard.press('Escape'),
  },
  {
    name: 'the add bar refusing an address',
    show: async (page) => {
      const field = page.getByRole('textbox', { name: 'Download URL' });
      await field.fill('ftp://files.example/a.bin');
      await field.press('Enter');
      await page.getByRole('alert').first().waitFor();
      expect(await field.getAttribute('aria-describedby')).toBe('add-url-error');
    },
    leave: (page) => page.getByRole('textbox', { name: 'Download URL' }).fill(''),
  },
  {
    name: 'Add links with a line that is no address',
    show: async (page) => {
      await openIntake(page, `${server.url('/one.bin')}\nnot a link\n${server.url('/two.bin')}`);
    },
    leave: closeDialogs,
  },
  {
    name: 'Add links with a rename mask',
    show: async (page) => {
      const intake = await openIntake(page, `${server.url('/one.bin')}\n${server.url('/one.bin?again')}`);
      await intake.getByRole('checkbox', { name: 'Rename files with a mask' }).check();
      await intake.locator('.intake__renamed').first().waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Add links with a verification report',
    show: async (page) => {
      const intake = await openIntake(page, `${server.url('/done.bin')}\n${server.url('/gone.bin')}`);
      await intake.getByRole('button', { name: 'Verify' }).click();
      await intake.getByText('Checked 2 links. Nothing was added.').waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Add links with its scheduling step',
    show: async (page) => {
      const intake = await openIntake(page, server.url('/one.bin'));
      await intake.getByRole('button', { name: 'Schedule…' }).click();
      await intake.getByRole('textbox', { name: 'Start no earlier than' }).waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Add links with more links than it adds at once',
    show: async (page) => {
      const lines = Array.from({ length: 201 }, (_, i) => server.url(`/many-${i}.bin`)).join('\n');
      const intake = await openIntake(page, lines);
      await intake.getByRole('alert').getByText(/more than the 200/).waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Add links filled from an imported list',
    show: async (page) => {
      const file = `${bridge.scratchDir}/links.txt`;
      writeFileSync(file, `${server.url('/i1.bin')}\n${server.url('/i2.bin')}\n`);
      const intake = await openIntake(page, '');
      bridge.answerNextPick(file);
      await intake.getByRole('button', { name: 'Import .txt…' }).click();
      await intake.getByRole('status').getByText('links.txt · 2 non-empty lines').waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Collect links before a search',
    show: async (page) => {
      await openCollect(page);
    },
    leave: closeDialogs,
  },
  {
    name: 'Collect links with the links of a page',
    show: async (page) => {
      const collect = await findLinks(page, server.url('/page.html'));
      await collect.locator('.collect__row').first().waitFor();
      // The chosen mode and group are told, not only drawn.
      expect(await pressedIn(collect.getByRole('group', { name: 'Where to collect from' }))).toEqual(['true', 'false']);
      const groups = collect.getByRole('group', { name: 'What to show' });
      expect(await pressedIn(groups)).toEqual(['true', 'false', 'false', 'false']);
      await groups.getByRole('button', { name: 'Images' }).click();
      expect(await pressedIn(groups)).toEqual(['false', 'true', 'false', 'false']);
    },
    leave: closeDialogs,
  },
  {
    name: 'Collect links from pasted source',
    show: async (page) => {
      const collect = await openCollect(page);
      await collect.getByRole('button', { name: 'Paste HTML' }).click();
      expect(await pressedIn(collect.getByRole('group', { name: 'Where to collect from' }))).toEqual(['false', 'true']);
      await collect.getByRole('textbox', { name: 'Pasted page source' }).fill('<a href="/x.zip">x</a>');
      await collect.getByRole('textbox', { name: 'Base address' }).fill(server.url('/'));
      await collect.getByRole('button', { name: 'Find links' }).click();
      await collect.locator('.collect__row').first().waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Collect links refused',
    show: async (page) => {
      const collect = await findLinks(page, server.url('/gone.bin'));
      await collect.getByRole('alert').waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Settings, General',
    show: async (page) => {
      await openSettings(page, 'General');
    },
    leave: closeDialogs,
  },
  {
    name: 'Settings, Downloads, with the window picker open and a speed limit',
    show: async (page) => {
      const settings = await openSettings(page, 'Downloads');
      await settings.getByRole('combobox', { name: 'Global download speed' }).selectOption('limited');
      await settings.getByRole('spinbutton', { name: 'Speed limit' }).waitFor();
      await settings.getByRole('combobox', { name: 'Download window' }).selectOption('window');
      await page.getByRole('dialog', { name: 'Download window start picker' }).waitFor();
    },
    leave: async (page) => {
      await page.keyboard.press('Escape');
      await dialog(page, 'Settings').getByRole('combobox', { name: 'Global download speed' }).selectOption('unlimited');
      await expect.poll(async () => ((await bridge.invoke('get_settings')) as { globalDownloadLimitBps: unknown }).globalDownloadLimitBps).toBeNull();
      await closeDialogs(page);
    },
  },
  {
    name: 'Settings, Network, manual proxy and a failed connection test',
    show: async (page) => {
      const settings = await openSettings(page, 'Network');
      await settings.getByRole('combobox', { name: 'Proxy' }).selectOption('manual');
      await settings.getByRole('textbox', { name: 'HTTP proxy endpoint' }).waitFor();
      await settings.getByRole('textbox', { name: 'Proxy user name' }).fill('someone');
      await settings.getByRole('textbox', { name: 'Connection test destination' }).fill(server.url('/gone.bin').replace(/:\d+\//, ':1/'));
      await settings.getByRole('button', { name: 'Test', exact: true }).click();
      await settings.getByRole('alert').waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Settings, Updates',
    show: async (page) => {
      await openSettings(page, 'Updates');
    },
    leave: closeDialogs,
  },
  {
    name: 'About with the notices shown',
    show: async (page) => {
      await choose(page, 'Help', 'About Tavrine Download');
      const about = dialog(page, 'About Tavrine Download');
      await about.getByRole('button', { name: 'Open source notices' }).click();
      await about.locator('pre.about__notices').waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Keyboard shortcuts',
    show: async (page) => {
      await choose(page, 'Help', 'Keyboard shortcuts');
      await dialog(page, 'Keyboard shortcuts').getByRole('rowheader', { name: 'Ctrl+F' }).waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Share',
    show: async (page) => {
      await page.getByRole('button', { name: 'Share' }).click();
      await dialog(page, 'Share Tavrine Download').waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Details of a completed download whose digest does not match',
    show: async (page) => {
      const details = await openDetails(page, 'done.bin');
      // The other theme's run may have stored it already.
      await details.getByRole('textbox', { name: 'Expected' }).fill('0'.repeat(64));
      const save = details.getByRole('button', { name: 'Save' });
      if (await save.isEnabled()) await save.click();
      await details.getByRole('button', { name: /^(Verify|Reverify)$/ }).click();
      await details.locator('.details__value--alert[role="alert"]').waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Details of a failed download',
    show: async (page) => {
      const details = await openDetails(page, 'gone.bin');
      const reason = details.getByRole('region', { name: 'Failure reason' });
      await reason.waitFor();
      // Where the outcome of a copy is announced: present, and silent until then.
      expect(await reason.getByRole('status').textContent()).toBe('');
    },
    leave: closeDialogs,
  },
  {
    name: 'Details of a running download, asking before cancel',
    show: async (page) => {
      const details = await openDetails(page, 'running.bin');
      await details.getByRole('button', { name: 'Cancel download' }).click();
      await details.getByRole('group', { name: 'Confirm cancel download' }).waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Queue with a row chosen',
    show: async (page) => {
      await choose(page, 'File', 'Queue…');
      const queue = dialog(page, 'Queue');
      await queue.getByRole('list', { name: 'Queue order' }).getByRole('button').first().click();
      await queue.getByRole('combobox', { name: 'Priority' }).waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Schedule with its picker open',
    show: async (page) => {
      await selectRow(page, 'held.bin');
      await toolbar(page).getByRole('button', { name: 'Schedule', exact: true }).click();
      await dialog(page, 'Schedule download').getByRole('button', { name: 'Open Start no earlier than picker' }).click();
      await page.getByRole('dialog', { name: 'Start no earlier than picker' }).waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'Schedule refusing an impossible time',
    show: async (page) => {
      await selectRow(page, 'held.bin');
      await toolbar(page).getByRole('button', { name: 'Schedule', exact: true }).click();
      const schedule = dialog(page, 'Schedule download');
      await schedule.getByRole('textbox', { name: 'Start no earlier than' }).fill('2026-02-30 10:00');
      await schedule.getByRole('button', { name: 'Schedule', exact: true }).click();
      await schedule.getByRole('alert').waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'the cancel confirmation',
    show: async (page) => {
      await selectRow(page, 'running.bin');
      await toolbar(page).getByRole('button', { name: 'Cancel download' }).click();
      await dialog(page, 'Cancel download?').waitFor();
    },
    leave: closeDialogs,
  },
  {
    name: 'the removal confirmation',
    show: async (page) => {
      await row(page, 'done.bin').getByRole('checkbox').check();
      await toolbar(page).getByRole('button', { name: 'Remove 1 selected download' }).click();
      await dialog(page, 'Remove from Tavrine Download').waitFor();
    },
    leave: async (page) => {
      await closeDialogs(page);
      await toolbar(page).getByRole('button', { name: 'Clear' }).click();
    },
  },
];

const seenShortPairs = new Set<string>();
const pairKey = (theme: Theme, fg: string, bg: string) => `${theme} ${fg} on ${bg}`;
const shortPair = (theme: Theme, f: Finding) =>
  f.rule === 'color-contrast' && SHORT_PAIRS.some((p) => p.theme === theme && p.fg === f.fg && p.bg === f.bg);

async function faultsOf(page: Page, theme: Theme): Promise<string[]> {
  const findings = await audit(page);
  for (const f of findings) if (shortPair(theme, f)) seenShortPairs.add(pairKey(theme, f.fg!, f.bg!));
  return findings.filter((f) => !shortPair(theme, f)).map((f) => `${f.rule} ${f.target}: ${f.summary}`);
}

describe.each(['light', 'dark'] as const)('in the %s theme', (theme) => {
  let session: Session;
  let page: Page;
  beforeAll(async () => {
    // The system says the other theme: the stored choice is the one shown.
    session = await openSession(browser, {
      bridge,
      colorScheme: theme === 'light' ? 'dark' : 'light',
      storage: { 'qel.theme': theme },
      // Colours are measured at rest, not halfway through a transition.
      reducedMotion: 'reduce',
      viewport: { width: 1100, height: 720 },
    });
    page = session.page;
    // A view that does not come up fails soon, not at the test's own time limit.
    page.setDefaultTimeout(10_000);
    await page.goto(bridge.url);
    await row(page, 'later.bin').waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
  });
  afterAll(async () => session?.close());

  it('the empty list', async () => {
    const fresh = await openSession(browser, { bridge: empty, storage: { 'qel.theme': theme }, reducedMotion: 'reduce' });
    try {
      await fresh.page.goto(empty.url);
      await fresh.page.getByRole('note').filter({ hasText: 'No downloads yet' }).waitFor();
      expect(await faultsOf(fresh.page, theme)).toEqual([]);
    } finally {
      await fresh.close();
    }
  });

  it.each(VIEWS)('$name', async (view) => {
    let faults: string[];
    try {
      await view.show(page);
      faults = await faultsOf(page, theme);
      if (faults.length > 0) await screenshot(page, `a11y-${theme}-${view.name.replace(/\W+/g, '-')}`);
    } finally {
      // A view that failed must not leave its dialog over the next one.
      await view.leave?.(page).catch(() => undefined);
      await closeDialogs(page);
      await page.keyboard.press('Escape');
    }
    expect(faults).toEqual([]);
  });

  it('shows the keyboard focus on a download row and a Settings tab at 3:1 at least', async () => {
    // The ring against what it is drawn on: a non-text graphic needs 3:1.
    // Its style and width too: an outline that is not drawn still has a colour.
    const ring = (locator: Locator) =>
      locator.evaluate((element) => {
        const rgb = (text: string) => (text.match(/[\d.]+/g) ?? []).map(Number);
        const channel = (v = 0) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
        const luminance = ([r, g, b]: number[]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
        let behind: Element | null = element;
        let background = 'rgba(0, 0, 0, 0)';
        while (behind && /rgba\(.*, 0\)$/.test((background = getComputedStyle(behind).backgroundColor))) behind = behind.parentElement;
        const { outlineColor, outlineStyle, outlineWidth } = getComputedStyle(element);
        const [a, b] = [luminance(rgb(outlineColor)), luminance(rgb(background))];
        return { drawn: `${outlineStyle} ${outlineWidth}`, contrast: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) };
      });
    // A key first: a focus that follows the keyboard is the one ringed.
    await page.keyboard.press('Shift');
    await row(page, 'later.bin').focus();
    expect(await row(page, 'later.bin').evaluate((e) => e.matches(':focus-visible'))).toBe(true);
    const rowRing = await ring(row(page, 'later.bin'));
    expect(rowRing.drawn).toBe('solid 2px');
    expect(rowRing.contrast).toBeGreaterThanOrEqual(3);
    const settings = await openSettings(page, 'General');
    try {
      const tab = settings.getByRole('tab', { name: 'General' });
      await page.keyboard.press('Shift');
      await tab.focus();
      expect(await tab.evaluate((e) => e.matches(':focus-visible'))).toBe(true);
      const tabRing = await ring(tab);
      expect(tabRing.drawn).toBe('solid 2px');
      expect(tabRing.contrast).toBeGreaterThanOrEqual(3);
    } finally {
      await closeDialogs(page);
    }
  });

  it('did all that with no policy violation and no console error', async () => {
    expect(await violationsOf(page)).toEqual([]);
    expect(session.problems.errors).toEqual([]);
  });
});

describe('the colour pairs kept apart', () => {
  it('are each still met, so none is listed after its colours changed', () => {
    expect([...seenShortPairs].sort()).toEqual(SHORT_PAIRS.map((p) => pairKey(p.theme, p.fg, p.bg)).sort());
  });
});
