import { act, cleanup, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { DownloadDto, QueuePriority } from '@qel/protocol';
import { flush, type FakeBridge } from '../support/fakeBridge';
import { resetDocumentAppearance } from '../support/media';
import { download } from '../support/records';
import { mountShell, settle, user } from './shell';

afterEach(() => {
  cleanup();
  resetDocumentAppearance();
});

const HOUR = 3_600_000;

function queued(displayName: string, queuePriority: QueuePriority, queueRank: number, change: Partial<DownloadDto> = {}) {
  return download({ displayName, status: 'queued', queuePriority, queueRank, scheduledStartAt: null, ...change });
}

async function openQueue(queue: DownloadDto[] | null, setup: (bridge: FakeBridge) => void = () => {}) {
  const { bridge } = await mountShell([], (b) => {
    if (queue !== null) b.answer('list_queue', queue);
    setup(b);
  });
  await user().click(screen.getByRole('menuitem', { name: 'File' }));
  await user().click(screen.getByRole('menuitem', { name: 'Queue…' }));
  await settle();
  return { bridge, dialog: within(screen.getByRole('dialog', { name: 'Queue' })) };
}

const button = (dialog: ReturnType<typeof within>, name: string) =>
  dialog.getByRole('button', { name, exact: true }) as HTMLButtonElement;
const moves = (dialog: ReturnType<typeof within>) =>
  ['Move to top', 'Move up', 'Move down', 'Move to bottom'].map((n) => !button(dialog, n).disabled);
const select = (dialog: ReturnType<typeof within>) => dialog.getByRole('combobox', { name: 'Priority' }) as HTMLSelectElement;
const rowButton = (dialog: ReturnType<typeof within>, name: string) =>
  dialog.getAllByRole('button').find((b: HTMLElement) => b.querySelector('.queue__name')?.textContent === name)!;

describe('the queue dialog', () => {
  it('shows only the empty sentence for an empty queue, with every control off and the select at Normal', async () => {
    const { dialog } = await openQueue([]);
    expect(dialog.getByText(/^Nothing is waiting\./)).toBeTruthy();
    expect(dialog.queryByRole('list')).toBeNull();
    expect(moves(dialog)).toEqual([false, false, false, false]);
    expect(select(dialog).disabled).toBe(true);
    expect(select(dialog).value).toBe('normal');
  });

  it('reads "Reading the queue…" under a failed read', async () => {
    const { bridge, dialog } = await openQueue(null);
    expect(dialog.getByText('Reading the queue…')).toBeTruthy();
    await act(async () => {
      bridge.next('list_queue').reject({ code: 'store', message: 'the queue could not be read' });
      await flush(10);
    });
    expect(dialog.getByRole('alert').textContent).toBe('the queue could not be read');
    expect(dialog.getByText('Reading the queue…')).toBeTruthy();
  });

  it('heads each class once, in the order received, and bounds the moves by the class', async () => {
    const h = queued('h.bin', 'high', 1);
    const n1 = queued('n1.bin', 'normal', 2);
    const n2 = queued('n2.bin', 'normal', 3);
    const low = queued('l.bin', 'low', 4);
    const { dialog } = await openQueue([h, n1, n2, low]);
    expect(dialog.getAllByRole('heading', { level: 3 }).map((x) => x.textContent)).toEqual([
      'High priority',
      'Normal priority',
      'Low priority',
    ]);
    expect(dialog.getAllByRole('listitem').map((li) => li.querySelector('.queue__name')?.textContent)).toEqual([
      'h.bin',
      'n1.bin',
      'n2.bin',
      'l.bin',
    ]);
    // The indicator carries the native rank.
    expect(rowButton(dialog, 'n1.bin').textContent).toContain('Normal priority, queue position 2');

    await user().click(rowButton(dialog, 'n1.bin'));
    expect(rowButton(dialog, 'n1.bin').getAttribute('aria-pressed')).toBe('true');
    expect(moves(dialog)).toEqual([false, false, true, true]);
    await user().click(rowButton(dialog, 'n2.bin'));
    expect(moves(dialog)).toEqual([true, true, false, false]);
    await user().click(rowButton(dialog, 'l.bin'));
    expect(moves(dialog)).toEqual([false, false, false, false]);
    expect(select(dialog).value).toBe('low');
  });

  it('takes the answered queue whole, ignores a second press in flight, and has the list re-read quietly', async () => {
    const n1 = queued('n1.bin', 'normal', 1);
    const n2 = queued('n2.bin', 'normal', 2);
    const { bridge, dialog } = await openQueue([n1, n2], (b) => b.hold('reorder_queue'));
    await user().click(rowButton(dialog, 'n1.bin'));
    const lists = bridge.callsOf('list_downloads').length;
    await user().click(button(dialog, 'Move down'));
    await user().click(button(dialog, 'Move down'));
    expect(bridge.callsOf('reorder_queue').map((c) => c.args)).toEqual([{ request: { id: n1.id, move: 'down' } }]);
    expect(moves(dialog)).toEqual([false, false, false, false]);
    await act(async () => {
      bridge.next('reorder_queue').resolve([{ ...n2, queueRank: 1 }, { ...n1, queueRank: 2 }]);
      await flush(10);
    });
    expect(dialog.getAllByRole('listitem').map((li) => li.querySelector('.queue__name')?.textContent)).toEqual([
      'n2.bin',
      'n1.bin',
    ]);
    expect(moves(dialog)).toEqual([true, true, false, false]);
    expect(bridge.callsOf('list_downloads').length).toBe(lists + 1);
  });

  it('moves a row to the end of its new class, keeps it selected, and shows a refusal above the rows', async () => {
    const h = queued('h.bin', 'high', 1);
    const n = queued('n.bin', 'normal', 2);
    const l = queued('l.bin', 'low', 3);
    const { bridge, dialog } = await openQueue([h, n, l], (b) => b.hold('set_queue_priority'));
    await user().click(rowButton(dialog, 'h.bin'));
    await user().selectOptions(select(dialog), 'low');
    expect(bridge.callsOf('set_queue_priority')[0]!.args).toEqual({ request: { id: h.id, priority: 'low' } });
    await act(async () => {
      bridge.next('set_queue_priority').resolve([
        { ...n, queueRank: 1 },
        { ...l, queueRank: 2 },
        { ...h, queuePriority: 'low', queueRank: 3 },
      ]);
      await flush(10);
    });
    expect(dialog.getAllByRole('heading', { level: 3 }).map((x) => x.textContent)).toEqual(['Normal priority', 'Low priority']);
    expect(rowButton(dialog, 'h.bin').getAttribute('aria-pressed')).toBe('true');
    expect(select(dialog).value).toBe('low');
    expect(moves(dialog)).toEqual([true, true, false, false]);

    await user().click(button(dialog, 'Move up'));
    await act(async () => {
      bridge.next('reorder_queue').reject({ code: 'not_queued', message: 'that download no longer waits in the queue' });
      await flush(10);
    });
    expect(dialog.getByRole('alert').textContent).toBe('that download no longer waits in the queue');
    expect(dialog.getAllByRole('listitem')).toHaveLength(3);
  });

  it('reads "Scheduled" with its start as tooltip while a row waits for it, else the status label', async () => {
    const later = queued('later.bin', 'normal', 1, { scheduledStartAt: Date.now() + HOUR });
    const held = queued('held.bin', 'normal', 2, { status: 'held' });
    const { dialog } = await openQueue([later, held]);
    const status = (name: string) => rowButton(dialog, name).querySelector('.queue__status')!;
    expect(status('later.bin').textContent).toBe('Scheduled');
    expect(status('later.bin').getAttribute('title')).toMatch(/^Starts /);
    expect(status('held.bin').textContent).toBe('Not started');
  });
});
