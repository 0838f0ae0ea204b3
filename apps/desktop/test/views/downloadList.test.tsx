import { act, cleanup, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { DownloadDto } from '@qel/protocol';
import { flush } from '../support/fakeBridge';
import { resetDocumentAppearance } from '../support/media';
import { download } from '../support/records';
import { emit, mountShell, rowNamed, settle, user } from './shell';

afterEach(() => {
  cleanup();
  resetDocumentAppearance();
});

const rec = (displayName: string, change: Partial<DownloadDto> = {}) =>
  download({ displayName, host: 'files.example', status: 'completed', retry: null, recovery: null, lastError: null, scheduledStartAt: null, ...change });

describe('what the list shows', () => {
  it('moves from loading to an error with Try again, then to the rows', async () => {
    const { bridge } = await mountShell([], (b) => b.hold('list_downloads'));
    expect(screen.getByRole('status', { name: 'Loading downloads' })).toBeTruthy();
    await act(async () => {
      bridge.next('list_downloads').reject({ code: 'store', message: 'the list could not be read' });
      await flush(10);
    });
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('the list could not be read');
    bridge.answer('list_downloads', [rec('a.zip')]);
    await user().click(within(alert).getByRole('button', { name: 'Try again' }));
    await settle();
    expect(screen.getByRole('table', { name: 'Downloads' })).toBeTruthy();
  });

  it('shows the empty state without downloads, and the no-match note when a filter hides them all', async () => {
    const { view } = await mountShell([]);
    expect(within(screen.getByRole('note')).getByRole('heading', { level: 2 }).textContent).toBe('No downloads yet');
    view.unmount();
    await mountShell([rec('a.zip')]);
    await user().type(screen.getByRole('searchbox', { name: 'Search downloads' }), 'nothing');
    expect(screen.getByRole('note').textContent).toBe('No downloads match this filter.');
  });

  it('draws a row: name tooltip with the host, badge, priority only while waiting, and the native rank', async () => {
    await mountShell([
      rec('done.zip'),
      rec('held.zip', { status: 'held', queuePriority: 'high', queueRank: 3 }),
      rec('later.zip', { status: 'queued', queueRank: 1, scheduledStartAt: Date.now() + 3_600_000 }),
    ]);
    const done = rowNamed('done.zip');
    expect(done.querySelector('.dl-cell--name')!.getAttribute('title')).toBe('done.zip — files.example');
    expect(done.querySelector('.prio')).toBeNull();
    expect(done.querySelector('.status-badge')!.getAttribute('data-status')).toBe('completed');

    const held = rowNamed('held.zip');
    expect(held.querySelector('.prio__rank')!.textContent).toBe('Q#3');
    // The badge holds the bolt mark, which the style sheet names, and the letter.
    const badge = held.querySelector('.prio__badge')!;
    expect(badge.querySelector(':scope > svg.prio__bolt')).not.toBeNull();
    expect(badge.textContent).toBe('H');
    expect(held.querySelector('.prio .ui-visually-hidden')!.textContent).toBe('High priority, queue position 3');
    expect(held.querySelector('.status-badge')!.textContent).toBe('Not started');

    const later = rowNamed('later.zip').querySelector('.status-badge')!;
    expect(later.textContent).toBe('Scheduled');
    expect(later.getAttribute('data-scheduled')).toBe('true');
    expect(later.getAttribute('data-status')).toBe('queued');
    expect(later.getAttribute('title')).toMatch(/^Starts /);
  });

  it('asks one icon per extension however many rows share it, and nothing for a rename with the same one', async () => {
    const a = rec('a.pdf');
    const { bridge } = await mountShell([a, rec('b.PDF'), rec('.profile'), rec('name.')]);
    const keys = bridge.callsOf('get_file_type_icon').map((c) => (c.args as { request: { filename: string } }).request.filename);
    expect(keys.filter((k) => k.toLowerCase().endsWith('.pdf'))).toHaveLength(1);
    expect(keys.filter((k) => k === '.profile' || k === 'name.')).toHaveLength(1);
    const before = bridge.callsOf('get_file_type_icon').length;
    await emit(bridge, a.id, { status: 'completed', displayName: 'c.pdf' });
    expect(rowNamed('c.pdf')).toBeTruthy();
    expect(bridge.callsOf('get_file_type_icon')).toHaveLength(before);
  });
});

describe('a long list changing under the rows', () => {
  // A row whose element is made again loses its focus and costs a drawing;
  // in a list of thousands, new rows at the top or removals must not
  // rebuild the rows around them.
  const ids = () => Array.from(document.querySelectorAll<HTMLElement>('.dl-row')).map((row) => row.dataset.id!);
  const elements = () => new Map(Array.from(document.querySelectorAll<HTMLElement>('.dl-row')).map((row) => [row.dataset.id!, row]));
  const made = (n: number, prefix: string) => Array.from({ length: n }, (_, i) => rec(`${prefix}${i}.zip`));

  it.each([
    { change: '200 new rows at the top', next: (old: DownloadDto[]) => [...made(200, 'new'), ...old] },
    { change: 'one new row at the top', next: (old: DownloadDto[]) => [...made(1, 'one'), ...old] },
    { change: 'every third row removed', next: (old: DownloadDto[]) => old.filter((_, i) => i % 3 !== 1) },
    { change: 'the first 150 rows removed', next: (old: DownloadDto[]) => old.slice(150) },
  ])('keeps the elements of the rows that stay: $change', async ({ next }) => {
    const old = made(600, 'old');
    const { bridge } = await mountShell(old);
    const before = elements();
    expect(before.size).toBe(600);
    const list = next(old);
    bridge.answer('list_downloads', list);
    // An event for a row the list does not hold asks for a silent re-read.
    await emit(bridge, before.has(list[0]!.id) ? 'ffffffff-0000-4000-8000-000000000000' : list[0]!.id, { status: 'completed' });
    await settle();
    expect(ids()).toEqual(list.map((record) => record.id));
    const after = elements();
    const rebuilt = list.filter((record) => before.has(record.id) && after.get(record.id) !== before.get(record.id));
    expect(rebuilt.map((record) => record.displayName)).toEqual([]);
  });

  it('gathers rows shown again into the blocks between them, not a block each', async () => {
    const old = made(600, 'old');
    const { bridge } = await mountShell(old);
    const blocks = () => document.querySelectorAll('.dl-block').length;
    const first = blocks();
    // A filter or a search that keeps every other row, then all rows again.
    for (const list of [old.filter((_, i) => i % 2 === 0), old]) {
      bridge.answer('list_downloads', list);
      await emit(bridge, 'ffffffff-0000-4000-8000-000000000000', { status: 'completed' });
      await settle();
      expect(ids()).toEqual(list.map((record) => record.id));
    }
    expect(blocks()).toBeLessThanOrEqual(2 * first + 4);
  });
});
