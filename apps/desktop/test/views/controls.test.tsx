import { act, cleanup, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { DownloadDto, DownloadStatus, Recovery } from '@qel/protocol';
import { flush } from '../support/fakeBridge';
import { resetDocumentAppearance } from '../support/media';
import { download } from '../support/records';
import { details, emit, mountShell, rowControls, rowNamed, settle, toolbar, user } from './shell';

afterEach(() => {
  cleanup();
  resetDocumentAppearance();
});

const HOUR = 3_600_000;
const recovery = (disposition: Recovery['disposition']): Recovery => ({
  failureCause: 'httpStatus',
  disposition,
  safeDetail: '403',
  failureRecordedAt: 1,
});

function rec(status: DownloadStatus, change: Partial<DownloadDto> = {}): DownloadDto {
  return download({
    displayName: 'file.bin',
    status,
    downloadedBytes: 10,
    expectedSize: 100,
    lastError: null,
    retry: null,
    recovery: null,
    scheduledStartAt: null,
    ...change,
  });
}

async function controlsFor(record: DownloadDto) {
  const mounted = await mountShell([record], (bridge) =>
    bridge.answer('get_download_details', details({ id: record.id, status: record.status, recovery: null, lastError: null })),
  );
  await user().click(rowNamed('file.bin'));
  return { ...mounted, buttons: rowControls() };
}

describe('the row controls offer what the status allows', () => {
  it.each<[string, DownloadStatus, Partial<DownloadDto>, string[]]>([
    ['held', 'held', {}, ['Start', 'Schedule', 'Details', 'Cancel download']],
    ['held with a start', 'held', { scheduledStartAt: Date.now() + HOUR }, ['Start', 'Reschedule', 'Details', 'Cancel download']],
    ['queued awaiting a schedule', 'queued', { scheduledStartAt: Date.now() + HOUR }, ['Start now', 'Reschedule', 'Details', 'Cancel download']],
    ['queued past its start', 'queued', { scheduledStartAt: Date.now() - HOUR }, ['Reschedule', 'Details', 'Cancel download']],
    ['queued', 'queued', {}, ['Schedule', 'Details', 'Cancel download']],
    ['probing', 'probing', {}, ['Details', 'Cancel download']],
    ['preparing', 'preparing', {}, ['Details', 'Cancel download']],
    ['downloading', 'downloading', {}, ['Pause all', 'Pause', 'Details', 'Cancel download']],
    ['pausing', 'pausing', {}, ['Details', 'Cancel download']],
    ['paused', 'paused', {}, ['Resume', 'Details', 'Cancel download']],
    ['retry_wait', 'retry_wait', {}, ['Details', 'Cancel download']],
    ['verifying', 'verifying', {}, ['Details', 'Cancel download']],
    ['completed', 'completed', {}, ['Open', 'Reveal', 'Details', 'Remove']],
    ['failed with no recovery answer', 'failed', {}, ['Retry', 'Details', 'Remove']],
    ['failed, retry as is', 'failed', { recovery: recovery('retryAsIs') }, ['Retry', 'Details', 'Remove']],
    ['failed, unclassified', 'failed', { recovery: recovery('legacyUnclassified') }, ['Retry', 'Details', 'Remove']],
    ['failed, integrity blocked', 'failed', { recovery: recovery('integrityBlocked') }, ['Details', 'Remove']],
    ['failed, from the browser', 'failed', { recovery: recovery('tryAgainFromBrowser') }, ['Details', 'Remove']],
    ['canceled', 'canceled', {}, ['Details', 'Remove']],
    ['interrupted, whatever its recovery', 'interrupted', { recovery: recovery('integrityBlocked') }, ['Resume', 'Retry', 'Details', 'Cancel download']],
    ['needs_authentication', 'needs_authentication', {}, ['Details', 'Cancel download']],
    ['source_changed', 'source_changed', {}, ['Retry', 'Details', 'Cancel download']],
    ['disk_full', 'disk_full', {}, ['Resume', 'Retry', 'Details', 'Cancel download']],
  ])('%s', async (_, status, change, expected) => {
    const { buttons } = await controlsFor(rec(status, change));
    expect(buttons).toEqual(expected);
  });
});

describe('while a call is in flight', () => {
  it('disables Pause and Cancel download of a pending row, in the toolbar and in Details alike; Details stays', async () => {
    const record = rec('downloading');
    const { bridge } = await controlsFor(record);
    await user().click(toolbar().getByRole('button', { name: 'Pause' }));
    await user().click(toolbar().getByRole('button', { name: 'Details' }));
    await settle();
    const disabled = (name: string) =>
      screen.getAllByRole('button', { name }).map((b) => (b as HTMLButtonElement).disabled);
    expect(disabled('Pause')).toEqual([true, true]);
    expect(disabled('Cancel download')).toEqual([true, true]);
    expect(disabled('Details')).toEqual([false]);
    // A second press is dropped by the guard.
    expect(bridge.callsOf('pause_download')).toHaveLength(1);

    await act(async () => {
      bridge.next('pause_download').reject({ code: 'not_running', message: 'that download is not running' });
      await flush(10);
    });
    expect(disabled('Pause')).toEqual([false, false]);
    // The refusal goes into the list row's last error; the dialog reads its own snapshot and events.
    expect(screen.queryByRole('region', { name: 'Failure reason' })).toBeNull();
  });

  it('sends one removal for two quick presses, and shows a refusal after the button with the selection kept', async () => {
    const record = rec('completed');
    const { bridge } = await controlsFor(record);
    const remove = toolbar().getByRole('button', { name: 'Remove' });
    remove.click();
    remove.click();
    await settle();
    expect(bridge.callsOf('remove_download')).toHaveLength(1);
    expect(toolbar().getByRole('button', { name: 'Removing…' })).toBeTruthy();
    await act(async () => {
      bridge.next('remove_download').reject({ code: 'not_removable', message: 'that download is still in use' });
      await flush(10);
    });
    expect(toolbar().getByRole('alert').textContent).toBe('that download is still in use');
    expect(rowNamed('file.bin').getAttribute('aria-selected')).toBe('true');

    bridge.answer('remove_download', null).answer('list_downloads', []);
    await user().click(toolbar().getByRole('button', { name: 'Remove' }));
    await settle();
    expect(screen.queryByRole('row')).toBeNull();
    expect(document.querySelector('.toolbar__hint')?.textContent).toBe('0 of 0');
  });

  it('follows the status the native side reports next', async () => {
    const record = rec('paused');
    const { bridge } = await controlsFor(record);
    expect(rowControls()).toEqual(['Resume', 'Details', 'Cancel download']);
    await emit(bridge, record.id, { status: 'completed', downloadedBytes: 100, expectedSize: 100 });
    expect(rowControls()).toEqual(['Open', 'Reveal', 'Details', 'Remove']);
  });
});
