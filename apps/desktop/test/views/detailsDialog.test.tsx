import { act, cleanup, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { DownloadDetails, DownloadDto } from '@qel/protocol';
import { flush, type FakeBridge } from '../support/fakeBridge';
import { resetDocumentAppearance } from '../support/media';
import { download } from '../support/records';
import { details, emit, mountShell, rowNamed, settle, user } from './shell';

afterEach(() => {
  cleanup();
  resetDocumentAppearance();
});

const DIGEST = 'ab'.repeat(32);

async function openDetails(
  record: DownloadDto,
  snapshot: Partial<DownloadDetails>,
  setup: (bridge: FakeBridge) => void = () => {},
) {
  const { bridge } = await mountShell([record], (b) => {
    b.answer('get_download_details', details({ id: record.id, ...snapshot }));
    setup(b);
  });
  await user().dblClick(rowNamed(record.displayName));
  await settle();
  const dialog = within(screen.getByRole('dialog', { name: 'Download details' }));
  return { bridge, dialog };
}

function fields(_: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  for (const field of screen.getByRole('dialog', { name: 'Download details' }).querySelectorAll('.details__field')) {
    const label = field.querySelector('.details__label')!.textContent!;
    out[out[label] === undefined ? label : `${label} (2)`] = field.querySelector('.details__value')!.textContent!;
  }
  return out;
}

const base = (change: Partial<DownloadDto> = {}) =>
  download({ displayName: 'movie.mkv', status: 'downloading', downloadedBytes: 0, expectedSize: 4 * 1024 * 1024, retry: null, recovery: null, lastError: null, scheduledStartAt: null, ...change });
const running: Partial<DownloadDetails> = {
  status: 'downloading',
  downloadedBytes: 0,
  expectedSize: 4 * 1024 * 1024,
  transferDurationMs: null,
  averageSpeedBps: null,
  peakSpeedBps: null,
  completedAt: null,
  lastError: null,
  retry: null,
  recovery: null,
  verification: 'Not verified',
  integrity: 'Not verified',
  integrityCode: 'not_verified',
  expectedSha256: null,
};

describe('the details dialog', () => {
  it('follows the live transfer of a single stream, with no download time and no parallel group', async () => {
    const record = base();
    const { bridge, dialog } = await openDetails(record, running);
    expect(fields(dialog)).toMatchObject({ State: 'Downloading', Elapsed: '—', Downloaded: '0 B / 4.0 MiB' });
    expect(fields(dialog)['Download time']).toBeUndefined();

    await emit(bridge, record.id, {
      status: 'downloading',
      downloadedBytes: 1536 * 1024,
      expectedSize: 4 * 1024 * 1024,
      speedBps: 512 * 1024,
      etaSeconds: 200,
      elapsedMs: 3000,
      segmentationMode: 'none',
      activeSegmentCount: 0,
    });
    expect(fields(dialog)).toMatchObject({
      Progress: '1.5 MiB / 4.0 MiB',
      'Current speed': '512 KiB/s',
      Elapsed: '3s',
      ETA: '3m 20s left',
    });
    expect(dialog.queryByRole('heading', { name: 'Parallel download' })).toBeNull();
    // Another download's event is not this one's.
    await emit(bridge, '00000000-0000-4000-8000-ffffffffffff', { status: 'paused', downloadedBytes: 1 });
    expect(fields(dialog).State).toBe('Downloading');
  });

  it('shows the parallel activity of the list row: mode, count and the adaptive target', async () => {
    const record = base();
    const { bridge, dialog } = await openDetails(record, running);
    await emit(bridge, record.id, { status: 'downloading', segmentationMode: 'adaptive', activeSegmentCount: 4, adaptiveTarget: 6 });
    const lead = dialog.getByText('4 active');
    expect(lead.getAttribute('title')).toBe('4 active download segments');
    expect(fields(dialog)).toMatchObject({ Mode: 'Adaptive', 'Current target': '6' });
    await emit(bridge, record.id, { status: 'downloading', segmentationMode: 'fixed', activeSegmentCount: 3, adaptiveTarget: null });
    expect(fields(dialog).Mode).toBe('Fixed');
    expect(fields(dialog)['Current target']).toBeUndefined();
  });

  it('puts a failure first: its reason, why it stopped, the HTTP status and what to do', async () => {
    const recovery = { failureCause: 'httpStatus' as const, disposition: 'userActionRequired' as const, safeDetail: '403', failureRecordedAt: 1_700_000_000_000 };
    const record = base({ status: 'failed', lastError: 'the server refused: HTTP 403\n<b>not markup</b>', recovery });
    const { dialog } = await openDetails(record, { ...running, status: 'failed', lastError: record.lastError, recovery });
    const reason = dialog.getByRole('region', { name: 'Failure reason' });
    expect(reason.querySelector('.details__failure-text')!.textContent).toBe('the server refused: HTTP 403\n<b>not markup</b>');
    expect(reason.querySelector('b')).toBeNull();
    expect(dialog.getByRole('heading', { name: 'Why it stopped' })).toBeTruthy();
    expect(fields(dialog)).toMatchObject({
      Cause: 'The server refused the request',
      Detail: 'HTTP 403',
      'What you can do': 'This one needs something changed before it can run.',
    });
    expect(fields(dialog).Recorded).toBeUndefined();
    expect(screen.getByRole('dialog').querySelector('.details')!.firstElementChild).toBe(reason);
  });

  it('says an earlier attempt failed for a completed download, with when, and no guidance', async () => {
    const recovery = { failureCause: 'networkOrTransport' as const, disposition: 'retryAsIs' as const, safeDetail: null, failureRecordedAt: 1_700_000_000_000 };
    const record = base({ status: 'completed', recovery });
    const { dialog } = await openDetails(record, { ...running, status: 'completed', recovery, completedAt: 1_700_000_100_000, transferDurationMs: 5000 });
    expect(dialog.getByRole('heading', { name: 'An earlier attempt failed' })).toBeTruthy();
    expect(fields(dialog)).toMatchObject({ Cause: 'Could not reach the server', 'Download time': '5s' });
    expect(fields(dialog).Recorded).toMatch(/^\d\d\/\d\d\/\d{4} \d\d:\d\d$/);
    expect(fields(dialog).Completed).toMatch(/^\d\d\/\d\d\/\d{4} \d\d:\d\d$/);
    expect(fields(dialog)['What you can do']).toBeUndefined();
  });

  it('saves the expected digest as typed, keeps Save off for the stored one in capitals, and verifies', async () => {
    const record = base({ status: 'completed' });
    const completed = { ...running, status: 'completed' as const, downloadedBytes: 4 * 1024 * 1024 };
    const { bridge, dialog } = await openDetails(record, completed, (b) => {
      b.hold('set_download_expected_digest');
      b.hold('verify_download_integrity');
    });
    const box = dialog.getByRole('textbox', { name: 'Expected' }) as HTMLInputElement;
    const save = dialog.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    expect(box.value).toBe('');
    expect(save.disabled).toBe(true);
    expect((dialog.getByRole('button', { name: 'Verify' }) as HTMLButtonElement).disabled).toBe(true);

    await user().type(box, ` ${DIGEST.toUpperCase()} `);
    await user().click(save);
    expect(bridge.callsOf('set_download_expected_digest')[0]!.args).toEqual({
      request: { id: record.id, sha256: ` ${DIGEST.toUpperCase()} ` },
    });
    expect(box.disabled).toBe(true);
    await act(async () => {
      bridge.next('set_download_expected_digest').resolve(details({ id: record.id, ...completed, expectedSha256: DIGEST }));
      await flush(10);
    });
    expect(box.value).toBe(DIGEST);
    await user().clear(box);
    await user().type(box, DIGEST.toUpperCase());
    expect(save.disabled).toBe(true);

    await user().click(dialog.getByRole('button', { name: 'Verify' }));
    await act(async () => {
      bridge
        .next('verify_download_integrity')
        .resolve(details({ id: record.id, ...completed, expectedSha256: DIGEST, integrity: 'Mismatch', integrityCode: 'mismatch' }));
      await flush(10);
    });
    const verdict = dialog.getByRole('alert');
    expect(verdict.textContent).toBe('Mismatch');
    expect(verdict.classList.contains('details__value--alert')).toBe(true);
    expect(dialog.getByRole('button', { name: 'Reverify' })).toBeTruthy();
  });

  it('reads the details again after a refused verification, then shows the refusal', async () => {
    const record = base({ status: 'completed' });
    const stored = { ...running, status: 'completed' as const, expectedSha256: DIGEST, integrity: 'Verified', integrityCode: 'verified' };
    const { bridge, dialog } = await openDetails(record, stored, (b) => b.hold('verify_download_integrity'));
    expect(fields(dialog)['SHA-256']).toBe('Verified');
    bridge.answer('get_download_details', details({ id: record.id, ...stored, integrity: 'Not verified', integrityCode: 'not_verified' }));
    await user().click(dialog.getByRole('button', { name: 'Reverify' }));
    await act(async () => {
      bridge.next('verify_download_integrity').reject({ code: 'verification_refused', message: 'The saved file is no longer where Tavrine put it.' });
      await flush(10);
    });
    expect(fields(dialog)['SHA-256']).toBe('Not verified');
    expect(dialog.getByRole('alert').textContent).toBe('The saved file is no longer where Tavrine put it.');
    expect(bridge.callsOf('get_download_details')).toHaveLength(2);
  });

  it('asks in its own dock before a cancel, also with no byte saved, and Close never acts on the download', async () => {
    const record = base({ status: 'queued', downloadedBytes: 0 });
    const { bridge, dialog } = await openDetails(record, { ...running, status: 'queued' }, (b) => b.answer('cancel_download', null));
    await user().click(dialog.getByRole('button', { name: 'Cancel download' }));
    const group = dialog.getByRole('group', { name: 'Confirm cancel download' });
    expect(within(group).getByText('This download will be canceled.')).toBeTruthy();
    await user().click(within(group).getByRole('button', { name: 'Keep download' }));
    expect(bridge.callsOf('cancel_download')).toHaveLength(0);
    await user().click(dialog.getByRole('button', { name: 'Cancel download' }));
    await user().click(dialog.getByRole('button', { name: 'Discard partial' }));
    expect(bridge.callsOf('cancel_download')).toHaveLength(1);
    expect(dialog.getByRole('button', { name: 'Cancel download' })).toBeTruthy();
    expect(dialog.queryByRole('button', { name: 'Details' })).toBeNull();
    expect(dialog.queryByRole('button', { name: 'Schedule' })).toBeNull();

    const calls = bridge.calls.length;
    await user().click(screen.getByRole('dialog').querySelector<HTMLElement>('.dialog__footer button')!);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.calls.slice(calls).map((c) => c.cmd)).toEqual([]);
  });

  it('shows the failed first read as an alert, and nothing to act with', async () => {
    const record = base();
    const { bridge } = await mountShell([record], (b) => b.hold('get_download_details'));
    await user().dblClick(rowNamed('movie.mkv'));
    const dialog = within(screen.getByRole('dialog', { name: 'Download details' }));
    expect(dialog.getByRole('status', { name: 'Loading details' })).toBeTruthy();
    await act(async () => {
      bridge.next('get_download_details').reject({ code: 'not_found', message: 'that download no longer exists' });
      await flush(10);
    });
    expect(dialog.getByRole('alert').textContent).toBe('that download no longer exists');
    expect(dialog.queryByRole('button', { name: 'Cancel download' })).toBeNull();
  });
});
