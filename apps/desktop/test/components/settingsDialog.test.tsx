// The settings dialog over the real settings holder and command client, on
// a bridge the test answers: the tabs' keyboard model, the values shown
// (always the answered ones), the requests each control sends, the download
// window's edit, the speed mirror, the write-only proxy password, the
// connection test and the update panel.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ProxySettings, ProxyTestReport, Settings } from '@qel/protocol';
import { SettingsDialog } from '../../src/components/SettingsDialog';
import { mirrorSpeed, typedSpeedBps, updateStatusLabel, INITIAL_SPEED } from '../../src/components/settingsRules';
import { createCommandClient } from '../../src/ipc/client';
import type { UpdateState } from '../../src/state';
import { AppearanceProvider } from '../../src/theme';
import { FakeBridge, flush } from '../support/fakeBridge';
import { settings as settingsRecord } from '../support/records';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const base: Settings = settingsRecord({
  downloadLocationKind: 'system_downloads',
  maxActiveDownloads: 3,
  globalDownloadLimitBps: null,
  perHostDownloadLimit: null,
  notifyCompleted: true,
  notifyFailed: false,
  completionSound: false,
  completionSoundVolume: 60,
  completionSoundSupported: true,
  downloadWindowMode: 'off',
  downloadWindowStart: null,
  downloadWindowEnd: null,
  downloadWindowUnusable: false,
});

const proxy = (change: Partial<ProxySettings>): ProxySettings => ({ ...base.proxy, ...change });

function idleUpdate(change: Partial<UpdateState> = {}): UpdateState {
  return {
    notice: { state: 'none' },
    install: { state: 'idle' },
    check: { state: 'idle' },
    installNow: vi.fn(() => Promise.resolve()),
    remindLater: vi.fn(() => Promise.resolve()),
    skipThisVersion: vi.fn(() => Promise.resolve()),
    checkNow: vi.fn(() => Promise.resolve()),
    ...change,
  };
}

/** Each settings command answers the stored settings with `apply` applied to the request. */
function nativeSide(initial: Settings | 'hold' = base) {
  const bridge = new FakeBridge();
  let stored: Settings = initial === 'hold' ? base : initial;
  const answering = (apply: (request: Record<string, unknown>, s: Settings) => Settings) => (args: Record<string, unknown> | undefined) => {
    stored = apply((args?.request ?? {}) as Record<string, unknown>, stored);
    return stored;
  };
  if (initial !== 'hold') bridge.answer('get_settings', () => stored);
  bridge
    .answer('set_max_active_downloads', answering((r, s) => ({ ...s, maxActiveDownloads: r.maxActiveDownloads as number })))
    .answer('set_per_host_download_limit', answering((r, s) => ({ ...s, perHostDownloadLimit: r.perHostDownloadLimit as number | null })))
    .answer('set_global_download_limit', (args: Record<string, unknown> | undefined) => {
      const bps = (args?.request as { globalDownloadLimitBps: number | null }).globalDownloadLimitBps;
      if (bps !== null && (bps < 65536 || bps > 10737418240)) {
        return Promise.reject({ code: 'invalid_speed_limit', message: 'the speed limit must be between 64 KiB/s and 10 GiB/s' });
      }
      stored = { ...stored, globalDownloadLimitBps: bps };
      return stored;
    })
    .answer('set_download_notification', answering((r, s) => (r.kind === 'completed' ? { ...s, notifyCompleted: r.enabled as boolean } : { ...s, notifyFailed: r.enabled as boolean })))
    .answer('set_completion_sound', answering((r, s) => ({ ...s, completionSound: r.enabled as boolean })))
    .answer('set_completion_sound_volume', answering((r, s) => ({ ...s, completionSoundVolume: r.volume as number })))
    .answer('set_download_window', answering((r, s) => ({
      ...s,
      downloadWindowMode: r.mode as 'off' | 'window',
      downloadWindowStart: (r.start as string | null) ?? s.downloadWindowStart,
      downloadWindowEnd: (r.end as string | null) ?? s.downloadWindowEnd,
    })))
    .answer('choose_and_set_download_directory', answering((_, s) => ({ ...s, downloadLocationKind: 'custom' })))
    .answer('installed_version', '1.0.2');
  return { bridge, client: createCommandClient(bridge), stored: () => stored };
}

async function open(side = nativeSide(), update = idleUpdate()) {
  render(
    <AppearanceProvider>
      <SettingsDialog client={side.client} update={update} installProblem={null} onClose={() => {}} />
    </AppearanceProvider>,
  );
  await act(flush);
  return side;
}

const tab = (name: string) => screen.getByRole('tab', { name });
const requestsOf = (bridge: FakeBridge, cmd: string) => bridge.callsOf(cmd).map((c) => (c.args as { request?: unknown } | undefined)?.request);
const combo = (name: string) => screen.getByRole('combobox', { name }) as HTMLSelectElement;
const check = (name: string | RegExp) => screen.getByRole('checkbox', { name }) as HTMLInputElement;

describe('the frame', () => {
  it('opens on General; the tab strip is one stop and moves with the arrows, Home and End, wrapping', async () => {
    await open();
    expect(screen.getByRole('tablist', { name: 'Settings categories' })).toBeTruthy();
    expect(tab('General').getAttribute('aria-selected')).toBe('true');
    expect(screen.getByRole('tabpanel').getAttribute('aria-labelledby')).toBe('settings-tab-general');
    expect(screen.getAllByRole('tab').map((t) => t.tabIndex)).toEqual([0, -1, -1, -1]);
    tab('General').focus();
    await userEvent.keyboard('{ArrowLeft}');
    expect(document.activeElement).toBe(tab('Updates'));
    expect(screen.getByRole('tabpanel').id).toBe('settings-panel-updates');
    await userEvent.keyboard('{ArrowRight}');
    expect(document.activeElement).toBe(tab('General'));
    await userEvent.keyboard('{End}');
    expect(document.activeElement).toBe(tab('Updates'));
    await userEvent.keyboard('{Home}{ArrowRight}');
    expect(document.activeElement).toBe(tab('Downloads'));
    expect(tab('Downloads').getAttribute('aria-selected')).toBe('true');
    expect(screen.getAllByRole('tabpanel')).toHaveLength(1);
  });

  it('before the first answer: folder "Loading…", boxes unticked and disabled, lists at 1 and Off and disabled', async () => {
    const side = nativeSide('hold');
    await open(side);
    expect((check('Notify when a download completes')).disabled).toBe(true);
    expect((check('Notify when a download completes')).checked).toBe(false);
    await userEvent.click(tab('Downloads'));
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(combo('Maximum active downloads').value).toBe('1');
    expect(combo('Maximum active downloads').disabled).toBe(true);
    expect(combo('Maximum downloads from the same host').value).toBe('off');
    expect(combo('Maximum downloads from the same host').disabled).toBe(true);
    await act(async () => {
      side.bridge.next('get_settings').reject({ code: 'settings_unreadable', message: 'a setting could not be read' });
      await flush();
    });
    expect(screen.getByRole('alert').textContent).toBe('a setting could not be read');
    expect(combo('Maximum active downloads').disabled).toBe(true);
    expect(combo('Maximum downloads from the same host').disabled).toBe(false);
    expect(screen.getByText('—')).toBeTruthy();
  });
});

describe('general', () => {
  it('sends each switch and shows the answered value; the volume row follows the sound switch', async () => {
    const side = await open();
    await userEvent.click(check('Notify when a download fails'));
    await act(flush);
    expect(requestsOf(side.bridge, 'set_download_notification')).toEqual([{ kind: 'failed', enabled: true }]);
    expect(check('Notify when a download fails').checked).toBe(true);
    expect(screen.queryByRole('slider')).toBeNull();
    await userEvent.click(check('Play a sound when a download completes'));
    await act(flush);
    const slider = screen.getByRole('slider', { name: 'Volume' }) as HTMLInputElement;
    fireEvent.change(slider, { target: { value: '35' } });
    await act(flush);
    expect(requestsOf(side.bridge, 'set_completion_sound_volume')).toEqual([{ volume: 35 }]);
    expect(screen.getByText('35%')).toBeTruthy();
    side.bridge.answer('play_test_sound', () => Promise.reject({ code: 'sound_failed', message: 'The sound could not be played.' }));
    await userEvent.click(screen.getByRole('button', { name: 'Test sound' }));
    await act(flush);
    expect(screen.getByRole('alert').textContent).toBe('The sound could not be played.');
  });

  it('says when the sound cannot play here and offers no volume even when the stored switch is on', async () => {
    await open(nativeSide({ ...base, completionSound: true, completionSoundSupported: false }));
    expect(check(/Play a sound when a download completes/).disabled).toBe(true);
    expect(screen.getByText('— not available on this system yet')).toBeTruthy();
    expect(screen.queryByRole('slider')).toBeNull();
  });
});

describe('downloads', () => {
  it('sends the limits; Off per host is null, never 0; the folder shows a kind, never a path', async () => {
    const side = await open();
    await userEvent.click(tab('Downloads'));
    expect(screen.getByText('Downloads folder')).toBeTruthy();
    await userEvent.selectOptions(combo('Maximum active downloads'), '5');
    await userEvent.selectOptions(combo('Maximum downloads from the same host'), '2');
    await act(flush);
    await userEvent.selectOptions(combo('Maximum downloads from the same host'), 'Off');
    await act(flush);
    expect(requestsOf(side.bridge, 'set_max_active_downloads')).toEqual([{ maxActiveDownloads: 5 }]);
    expect(requestsOf(side.bridge, 'set_per_host_download_limit')).toEqual([{ perHostDownloadLimit: 2 }, { perHostDownloadLimit: null }]);
    expect(combo('Maximum active downloads').value).toBe('5');
    await userEvent.click(screen.getByRole('button', { name: 'Change…' }));
    await act(flush);
    expect(screen.getByText('Custom folder')).toBeTruthy();
  });

  it.each([
    [1572864, { limited: true, amount: 1536, unit: 1024 }],
    [4194304, { limited: true, amount: 4, unit: 1048576 }],
    [100000, { limited: true, amount: 98, unit: 1024 }],
    [null, { limited: false, amount: 4, unit: 1048576 }],
  ])('mirrors a stored limit of %s as %j', (stored, shown) => {
    expect(mirrorSpeed(stored, INITIAL_SPEED)).toEqual(shown);
  });

  // A number that names no limit asks for 0, which the native side refuses
  // with its own range: a negative or huge product would be refused by the
  // frame's reader instead, and say only "An unexpected error occurred.".
  it.each([
    ['12', 1048576, 12582912],
    ['0.5', 1048576, 524288],
    ['1.3', 1024, 1331],
    ['', 1024, 0],
    ['abc', 1024, 0],
    ['-5', 1048576, 0],
    ['99999999999999999999', 1048576, 0],
    ['1e400', 1024, 0],
  ] as const)('reads a typed speed of %j in unit %d as %d bytes per second', (text, unit, bps) => {
    expect(typedSpeedBps(text, unit)).toBe(bps);
  });

  it('sends 4 MiB/s on choosing Limited, a typed number on leaving the box, a unit at once, and null for Unlimited', async () => {
    const side = await open();
    await userEvent.click(tab('Downloads'));
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Global download speed' }), 'Limited');
    await act(flush);
    expect(screen.getByText('4.0 MiB/s in total, shared by all active downloads.')).toBeTruthy();
    const number = screen.getByRole('spinbutton', { name: 'Speed limit' });
    await userEvent.clear(number);
    await userEvent.type(number, '300');
    // Nothing is sent while typing.
    expect(requestsOf(side.bridge, 'set_global_download_limit')).toHaveLength(1);
    await userEvent.selectOptions(combo('Speed limit unit'), 'KiB/s');
    await act(flush);
    expect(screen.getByText('300 KiB/s in total, shared by all active downloads.')).toBeTruthy();
    await userEvent.clear(number);
    await userEvent.tab();
    await act(flush);
    expect(screen.getByRole('alert').textContent).toBe('the speed limit must be between 64 KiB/s and 10 GiB/s');
    // The refusal leaves the controls as chosen and the hint on the stored limit.
    expect((screen.getByRole('spinbutton', { name: 'Speed limit' }) as HTMLInputElement).value).toBe('');
    expect(screen.getByText('300 KiB/s in total, shared by all active downloads.')).toBeTruthy();
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Global download speed' }), 'Unlimited');
    await act(flush);
    expect(requestsOf(side.bridge, 'set_global_download_limit')).toEqual([
      { globalDownloadLimitBps: 4194304 },
      // Going to the unit list leaves the box: 300 MiB/s, then the unit.
      { globalDownloadLimitBps: 314572800 },
      { globalDownloadLimitBps: 307200 },
      { globalDownloadLimitBps: 0 },
      { globalDownloadLimitBps: null },
    ]);
    expect(screen.queryByText(/in total, shared/)).toBeNull();
  });

  it('turns the window on only with both times: the empty box opens its picker, Apply names what is missing', async () => {
    const side = await open();
    await userEvent.click(tab('Downloads'));
    await userEvent.selectOptions(combo('Download window'), 'On');
    expect(requestsOf(side.bridge, 'set_download_window')).toEqual([]);
    expect(combo('Download window').value).toBe('window');
    expect(screen.queryByRole('alert')).toBeNull();
    const start = screen.getByRole('textbox', { name: 'Download window start' });
    expect(document.activeElement).toBe(start);
    expect(screen.getByRole('dialog', { name: 'Download window start picker' })).toBeTruthy();
    await userEvent.keyboard('{Escape}');
    await userEvent.type(start, '2200');
    await userEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(screen.getByRole('alert').textContent).toBe('Set both times first, then turn the window on.');
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Download window end' }));
    await userEvent.type(screen.getByRole('textbox', { name: 'Download window end' }), '0630');
    expect(screen.queryByRole('alert')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await act(flush);
    expect(requestsOf(side.bridge, 'set_download_window')).toEqual([{ mode: 'window', start: '22:00', end: '06:30' }]);
    expect((screen.getByRole('button', { name: 'Apply' }) as HTMLButtonElement).disabled).toBe(true);
    expect(side.stored().downloadWindowStart).toBe('22:00');
  });

  it('keeps times applied while the window is off, and turns it off without sending the boxes', async () => {
    const side = await open(nativeSide({ ...base, downloadWindowMode: 'window', downloadWindowStart: '22:00', downloadWindowEnd: '06:00' }));
    await userEvent.click(tab('Downloads'));
    const start = screen.getByRole('textbox', { name: 'Download window start' });
    const end = screen.getByRole('textbox', { name: 'Download window end' });
    // Equal times in the boxes cannot keep the window from being turned off.
    await userEvent.clear(start);
    await userEvent.type(start, '0600');
    await userEvent.selectOptions(combo('Download window'), 'Off');
    await act(flush);
    expect(requestsOf(side.bridge, 'set_download_window')).toEqual([{ mode: 'off', start: null, end: null }]);
    expect(combo('Download window').value).toBe('off');
    expect(screen.queryByRole('alert')).toBeNull();

    await userEvent.clear(end);
    await userEvent.type(end, '0900');
    await userEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await act(flush);
    expect(requestsOf(side.bridge, 'set_download_window').at(-1)).toEqual({ mode: 'off', start: '06:00', end: '09:00' });
    expect([side.stored().downloadWindowMode, side.stored().downloadWindowStart, side.stored().downloadWindowEnd]).toEqual(['off', '06:00', '09:00']);
    expect((screen.getByRole('button', { name: 'Apply' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a refused window beside its controls and the unreadable window until one is applied', async () => {
    const side = nativeSide({ ...base, downloadWindowMode: 'off', downloadWindowUnusable: true });
    side.bridge.answer('set_download_window', () =>
      Promise.reject({ code: 'window_start_equals_end', message: 'the window start and end must differ' }),
    );
    await open(side);
    await userEvent.click(tab('Downloads'));
    expect(combo('Download window').value).toBe('off');
    expect(screen.getByRole('alert').textContent).toMatch(/^The saved download window could not be read/);
    await userEvent.type(screen.getByRole('textbox', { name: 'Download window start' }), '1000');
    await userEvent.type(screen.getByRole('textbox', { name: 'Download window end' }), '1000');
    await userEvent.selectOptions(combo('Download window'), 'On');
    await act(flush);
    expect(screen.getByRole('alert').textContent).toBe('the window start and end must differ');
    // Not the dialog-wide line.
    expect(document.querySelector('.settings__error:not(.settings__error--field)')).toBeNull();
  });
});

describe('network', () => {
  const savedManual = proxy({
    activeMode: 'direct',
    savedMode: 'manual',
    httpEndpoint: 'proxy.example:3128',
    username: 'me',
    passwordSaved: true,
  });

  it('seeds from the saved route, never the password; Apply without typing keeps the saved password', async () => {
    const side = nativeSide({ ...base, proxy: savedManual });
    side.bridge.answer('set_proxy_settings', () => ({ ...side.stored(), proxy: { ...savedManual, restartRequired: true } }));
    await open(side);
    await userEvent.click(tab('Network'));
    expect(combo('Proxy').value).toBe('manual');
    expect((screen.getByRole('textbox', { name: 'HTTP proxy endpoint' }) as HTMLInputElement).value).toBe('proxy.example:3128');
    const password = screen.getByLabelText('Proxy password') as HTMLInputElement;
    expect(password.value).toBe('');
    expect(password.placeholder).toBe('saved - type to replace');
    expect(password.type).toBe('password');
    await userEvent.click(screen.getByRole('button', { name: 'Apply proxy settings' }));
    await act(flush);
    expect(requestsOf(side.bridge, 'set_proxy_settings')).toEqual([
      { mode: 'manual', httpEndpoint: 'proxy.example:3128', httpsEndpoint: null, bypass: null, username: 'me', password: null, clearPassword: false },
    ]);
    expect(screen.getByRole('status').textContent).toMatch(/^Saved\. Restart Tavrine Download to apply proxy changes/);
  });

  it('sends a typed password once and empties it at once; a refusal keeps every box', async () => {
    const side = nativeSide({ ...base, proxy: savedManual });
    let refuse = true;
    side.bridge.answer('set_proxy_settings', () =>
      refuse
        ? Promise.reject({ code: 'invalid_proxy', message: 'that is not a usable proxy port' })
        : { ...side.stored(), proxy: savedManual },
    );
    await open(side);
    await userEvent.click(tab('Network'));
    const http = screen.getByRole('textbox', { name: 'HTTP proxy endpoint' });
    await userEvent.clear(http);
    await userEvent.type(http, 'proxy.example:99999');
    await userEvent.type(screen.getByLabelText('Proxy password'), 's3cret');
    await userEvent.click(screen.getByRole('button', { name: 'Apply proxy settings' }));
    await act(flush);
    expect(screen.getByRole('alert').textContent).toBe('that is not a usable proxy port');
    expect((screen.getByLabelText('Proxy password') as HTMLInputElement).value).toBe('s3cret');
    expect((http as HTMLInputElement).value).toBe('proxy.example:99999');
    // A tab switch keeps the edit.
    await userEvent.click(tab('General'));
    await userEvent.click(tab('Network'));
    expect((screen.getByLabelText('Proxy password') as HTMLInputElement).value).toBe('s3cret');
    refuse = false;
    await userEvent.click(screen.getByRole('button', { name: 'Apply proxy settings' }));
    await act(flush);
    expect((requestsOf(side.bridge, 'set_proxy_settings')[1] as { password: string }).password).toBe('s3cret');
    expect((screen.getByLabelText('Proxy password') as HTMLInputElement).value).toBe('');
    expect(document.body.innerHTML).not.toContain('s3cret');
    // Seeded again from the answer.
    expect((screen.getByRole('textbox', { name: 'HTTP proxy endpoint' }) as HTMLInputElement).value).toBe('proxy.example:3128');
  });

  it('removes the saved password on request, and a blank user name hides the password box', async () => {
    const side = nativeSide({ ...base, proxy: savedManual });
    side.bridge.answer('set_proxy_settings', () => ({ ...side.stored(), proxy: { ...savedManual, passwordSaved: false } }));
    await open(side);
    await userEvent.click(tab('Network'));
    await userEvent.type(screen.getByLabelText('Proxy password'), 'typed');
    await userEvent.click(check('Remove the saved password'));
    expect((screen.getByLabelText('Proxy password') as HTMLInputElement).value).toBe('');
    expect((screen.getByLabelText('Proxy password') as HTMLInputElement).disabled).toBe(true);
    await userEvent.click(screen.getByRole('button', { name: 'Apply proxy settings' }));
    await act(flush);
    expect(requestsOf(side.bridge, 'set_proxy_settings')[0]).toMatchObject({ password: null, clearPassword: true });
    expect(screen.queryByRole('checkbox', { name: 'Remove the saved password' })).toBeNull();
    expect((screen.getByLabelText('Proxy password') as HTMLInputElement).placeholder).toBe('required');
    await userEvent.clear(screen.getByRole('textbox', { name: 'Proxy user name' }));
    expect(screen.queryByLabelText('Proxy password')).toBeNull();
    expect(screen.queryByText(/A password is kept/)).toBeNull();
  });

  it('shows the credential alert on opening, before any edit', async () => {
    await open(nativeSide({ ...base, proxy: proxy({ savedMode: 'manual', savedUnusable: true, savedProblem: 'credential', username: 'me' }) }));
    await userEvent.click(tab('Network'));
    expect(screen.getByRole('alert').textContent).toBe(
      'The saved proxy password could not be read, so nothing is being sent. Enter it again, or clear the user name.',
    );
  });

  it('tests the destination as typed and reports the native sentence, as an alert when it did not get there', async () => {
    const side = await open();
    const reports: ProxyTestReport[] = [
      { destination: 'http://127.0.0.1:9/', activeMode: 'direct', route: 'direct', outcome: 'reached', status: 200, detail: 'The destination answered.', restartRequired: true },
      { destination: 'http://127.0.0.1:9/', activeMode: 'manual', route: 'proxied', outcome: 'timedOut', status: null, detail: 'The proxy did not answer in time.', restartRequired: false },
    ];
    side.bridge.answer('test_proxy_connection', () => reports.shift());
    await userEvent.click(tab('Network'));
    const destination = screen.getByRole('textbox', { name: 'Connection test destination' });
    expect((screen.getByRole('button', { name: 'Test' }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.type(destination, '   ');
    expect((screen.getByRole('button', { name: 'Test' }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.clear(destination);
    await userEvent.type(destination, ' http://127.0.0.1:9/');
    await userEvent.click(screen.getByRole('button', { name: 'Test' }));
    await act(flush);
    expect(requestsOf(side.bridge, 'test_proxy_connection')).toEqual([{ destination: ' http://127.0.0.1:9/' }]);
    expect(screen.getByRole('status').textContent).toBe(
      'The destination answered. Only http://127.0.0.1:9/ was reached; this does not show that every site, download or update will be. This tested the settings in force now, not the ones you saved — restart to test those.',
    );
    await userEvent.click(screen.getByRole('button', { name: 'Test' }));
    await act(flush);
    expect(screen.getByRole('alert').textContent).toBe('The proxy did not answer in time.');
    await userEvent.type(destination, 'x');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('updates', () => {
  it.each<[string, Partial<UpdateState>, string]>([
    ['installing', { install: { state: 'installing', version: '2.0.0' } }, 'Installing…'],
    ['a failed install', { install: { state: 'failed', version: '2.0.0', message: 'x' } }, 'Update not installed'],
    ['a check running', { check: { state: 'checking' } }, 'Checking…'],
    ['a failed check', { check: { state: 'failed', message: 'x' } }, 'Couldn’t check for updates'],
    ['no update', { check: { state: 'answered', result: { status: 'no_update', currentVersion: '1.0.2' } } }, 'Up to date'],
    [
      'an update',
      { check: { state: 'answered', result: { status: 'update_available', currentVersion: '1.0.2', availableVersion: '2.0.0', notes: null } } },
      'Update available (2.0.0)',
    ],
    [
      'one not offered',
      { check: { state: 'answered', result: { status: 'update_not_offered', currentVersion: '1.0.2', availableVersion: '2.0.0', reason: 'r' } } },
      '2.0.0 exists, but is not offered here',
    ],
    ['only the notice', { notice: { state: 'available', version: '1.1.0' } }, 'Update available (1.1.0)'],
    ['nothing', {}, 'Not checked yet'],
  ])('reads %s as %j', (_, change, label) => {
    expect(updateStatusLabel(idleUpdate(change))).toBe(label);
  });

  it('shows the version, offers the install from the notice, and keeps the notes as plain text with their lines', async () => {
    const update = idleUpdate({
      notice: { state: 'available', version: '2.0.0' },
      check: {
        state: 'answered',
        result: { status: 'update_available', currentVersion: '1.0.2', availableVersion: '2.0.0', notes: '  <b>Faster</b>\nSmaller  ' },
      },
    });
    await open(nativeSide(), update);
    await userEvent.click(tab('Updates'));
    const panel = within(screen.getByRole('tabpanel'));
    expect(panel.getByText('1.0.2')).toBeTruthy();
    await userEvent.click(panel.getByRole('button', { name: 'Install update' }));
    expect(update.installNow).toHaveBeenCalledTimes(1);
    await userEvent.click(panel.getByRole('button', { name: 'Check for updates' }));
    expect(update.checkNow).toHaveBeenCalledTimes(1);
    const notes = document.querySelector('.settings__notes')!;
    expect(notes.textContent).toBe('<b>Faster</b>\nSmaller');
    expect(notes.querySelector('b')).toBeNull();
  });
});
