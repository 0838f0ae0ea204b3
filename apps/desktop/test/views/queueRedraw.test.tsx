// The queue dialog does not follow live events: a progress event for a list
// row must not draw the dialog's rows again. Every queue row draws a
// priority indicator, which is counted here.
import { cleanup, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PriorityIndicator as PriorityIndicatorType } from '../../src/components/PriorityIndicator';
import { resetDocumentAppearance } from '../support/media';
import { download } from '../support/records';
import { emit, mountShell, settle, user } from './shell';

const drawn = vi.hoisted(() => ({ count: 0 }));
vi.mock('../../src/components/PriorityIndicator', async (importOriginal) => {
  const original = await importOriginal<{ PriorityIndicator: typeof PriorityIndicatorType }>();
  return {
    PriorityIndicator: (props: Parameters<typeof PriorityIndicatorType>[0]) => {
      drawn.count += 1;
      return original.PriorityIndicator(props);
    },
  };
});

afterEach(() => {
  cleanup();
  resetDocumentAppearance();
});

describe('the queue dialog under live events', () => {
  it('is not drawn again when an event changes a row of the list', async () => {
    const running = download({ displayName: 'running.bin', status: 'downloading', downloadedBytes: 0, expectedSize: 1000 });
    const queue = Array.from({ length: 20 }, (_, i) =>
      download({ displayName: `q${i}.bin`, status: 'queued', queuePriority: 'normal', queueRank: i + 1 }),
    );
    const { bridge } = await mountShell([running], (b) => b.answer('list_queue', queue));
    await user().click(screen.getByRole('menuitem', { name: 'File' }));
    await user().click(screen.getByRole('menuitem', { name: 'Queue…' }));
    await settle();
    const dialog = within(screen.getByRole('dialog', { name: 'Queue' }));
    expect(dialog.getAllByRole('listitem')).toHaveLength(20);

    drawn.count = 0;
    for (let n = 1; n <= 5; n += 1) {
      await emit(bridge, running.id, { status: 'downloading', downloadedBytes: n * 100, expectedSize: 1000, speedBps: 100 });
    }
    expect(screen.getAllByRole('row').some((row) => row.textContent?.includes('50%'))).toBe(true);
    expect(drawn.count).toBe(0);
  });
});
