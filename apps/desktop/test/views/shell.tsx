// The whole shell on the real client and state holders over a fake bridge:
// what the views draw and which commands they send.
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { DownloadDetails, DownloadDto } from '@qel/protocol';
import { AppShell } from '../../src/components/AppShell';
import { createCommandClient } from '../../src/ipc/client';
import { DownloadClientProvider } from '../../src/ipc/context';
import { AppearanceProvider } from '../../src/theme';
import { FakeBridge, flush } from '../support/fakeBridge';
import { installSystemScheme } from '../support/media';
import { progress, settings } from '../support/records';

export async function mountShell(records: DownloadDto[], setup: (bridge: FakeBridge) => void = () => {}) {
  installSystemScheme(false);
  const bridge = new FakeBridge();
  bridge.answer('get_settings', settings({ schedulerRunning: true, downloadWindowMode: 'off' }));
  bridge.answer('list_downloads', records);
  bridge.answer('update_notice', { state: 'none' });
  bridge.answer('macos_install_state', null);
  bridge.answer('get_file_type_icon', { key: 'x|16|linux', format: 'png', data: '', native: false });
  setup(bridge);
  const client = createCommandClient(bridge);
  const view = render(
    <DownloadClientProvider client={client}>
      <AppearanceProvider>
        <AppShell client={client} />
      </AppearanceProvider>
    </DownloadClientProvider>,
  );
  await settle();
  return { bridge, view };
}

export const settle = () => act(() => flush(12));

export async function emit(bridge: FakeBridge, id: string, change: Parameters<typeof progress>[1]) {
  await act(async () => {
    bridge.emit('download:update', progress(id, change));
    await flush(12);
  });
}

export const user = () => userEvent.setup();
export const rowNamed = (name: string) =>
  screen.getAllByRole('row').find((row) => row.querySelector('.dl-row__name')?.textContent === name)!;
export const toolbar = () => within(screen.getByRole('toolbar', { name: 'Download actions' }));
/** The toolbar's buttons, in order, without the bulk lane's. */
export const rowControls = () =>
  Array.from(document.querySelectorAll('.toolbar__actions button')).map((b) => b.textContent);

const detailsBase = (
  JSON.parse(
    readFileSync(join(import.meta.dirname, '../../../../packages/protocol/fixtures/golden/DownloadDetailsDto.json'), 'utf8'),
  ) as DownloadDetails[]
)[0]!;

/** A details record as the native side writes it, with the fields a test cares about changed. */
export function details(change: Partial<DownloadDetails> = {}): DownloadDetails {
  return { ...detailsBase, ...change };
}
