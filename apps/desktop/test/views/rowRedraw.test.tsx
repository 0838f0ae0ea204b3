// A live event redraws its own row and not the list: every drawing of a row
// draws its file icon, which is counted here.
import { cleanup } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FileIcon as FileIconType } from '../../src/components/FileIcon';
import { resetDocumentAppearance } from '../support/media';
import { download } from '../support/records';
import { emit, mountShell, rowNamed, user } from './shell';

const drawn = vi.hoisted(() => ({ names: [] as string[] }));
vi.mock('../../src/components/FileIcon', async (importOriginal) => {
  const original = await importOriginal<{ FileIcon: typeof FileIconType }>();
  return {
    FileIcon: (props: { fileName: string }) => {
      drawn.names.push(props.fileName);
      return original.FileIcon(props);
    },
  };
});

afterEach(() => {
  cleanup();
  resetDocumentAppearance();
});

describe('drawing rows', () => {
  it('draws again only the row an event names, and only the rows a selection or a tick changes', async () => {
    const rows = Array.from({ length: 50 }, (_, i) =>
      download({ displayName: `f${i}.bin`, status: 'downloading', downloadedBytes: 0, expectedSize: 1000, recovery: null, retry: null }),
    );
    const { bridge } = await mountShell(rows);
    expect(new Set(drawn.names).size).toBe(50);

    drawn.names = [];
    await emit(bridge, rows[7]!.id, { status: 'downloading', downloadedBytes: 500, expectedSize: 1000, speedBps: 100 });
    expect(drawn.names).toEqual(['f7.bin']);
    expect(rowNamed('f7.bin').querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('50');

    drawn.names = [];
    await user().click(rowNamed('f3.bin'));
    expect(drawn.names).toEqual(['f3.bin']);
    drawn.names = [];
    await user().click(rowNamed('f4.bin'));
    expect(drawn.names.sort()).toEqual(['f3.bin', 'f4.bin']);

    drawn.names = [];
    await user().click(rowNamed('f9.bin').querySelector('input')!);
    expect(drawn.names).toEqual(['f9.bin']);
  });
});
