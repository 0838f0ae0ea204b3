import { act, cleanup, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { DownloadDto } from '@qel/protocol';
import { flush } from '../support/fakeBridge';
import { download } from '../support/records';
import { resetDocumentAppearance } from '../support/media';
import { emit, mountShell, rowControls, rowNamed, settle, toolbar, user } from './shell';

afterEach(() => {
  cleanup();
  resetDocumentAppearance();
});

const rec = (displayName: string, change: Partial<DownloadDto> = {}) =>
  download({
    displayName,
    host: 'example.com',
    status: 'completed',
    downloadedBytes: 100,
    expectedSize: 100,
    lastError: null,
    retry: null,
    recovery: null,
    scheduledStartAt: null,
    presentationKind: 'archive',
    ...change,
  });

const selectedRows = () => screen.getAllByRole('row').filter((r) => r.getAttribute('aria-selected') === 'true');
const tickBox = (name: string) => screen.getByRole('checkbox', { name: `Select ${name}` });
const selectAll = () => screen.getByRole('checkbox', { name: 'Select all matching downloads' }) as HTMLInputElement;
const hint = () => document.querySelector('.toolbar__hint')?.textContent ?? null;

describe('selection and keys on the rows', () => {
  it('selects by click, opens Details by double click or Enter, and never by the tick box', async () => {
    const a = rec('a.zip');
    const { bridge } = await mountShell([a, rec('b.zip')]);
    expect(hint()).toBe('2 of 2');

    await user().click(rowNamed('a.zip'));
    expect(selectedRows()).toEqual([rowNamed('a.zip')]);
    expect(hint()).toBeNull();
    expect(rowControls()).toEqual(['Open', 'Reveal', 'Details', 'Remove']);

    // The tick box: click, double click and Enter stay with it.
    await user().click(tickBox('b.zip'));
    await user().dblClick(tickBox('b.zip'));
    tickBox('b.zip').focus();
    await user().keyboard('{Enter}');
    expect(selectedRows()).toEqual([rowNamed('a.zip')]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.callsOf('get_download_details')).toHaveLength(0);

    rowNamed('b.zip').focus();
    await user().keyboard('{Enter}');
    await settle();
    expect(screen.getByRole('dialog', { name: 'Download details' })).toBeTruthy();
    expect(selectedRows()).toEqual([rowNamed('b.zip')]);
    expect(bridge.callsOf('get_download_details').map((c) => c.args)).toEqual([{ request: { id: expect.any(String) } }]);
  });

  it('clears the selection with Escape, but not the ticks, and not while a dialog takes the key', async () => {
    await mountShell([rec('a.zip'), rec('b.zip')]);
    await user().click(rowNamed('a.zip'));
    await user().click(tickBox('b.zip'));
    await user().keyboard('{Escape}');
    expect(selectedRows()).toEqual([]);
    expect((tickBox('b.zip') as HTMLInputElement).checked).toBe(true);
    expect(hint()).toBe('2 of 2');

    // A dialog closes first and keeps the press to itself.
    await user().dblClick(rowNamed('a.zip'));
    await settle();
    expect(screen.getByRole('dialog', { name: 'Download details' })).toBeTruthy();
    await user().keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(selectedRows()).toEqual([rowNamed('a.zip')]);

    // A menu closes and lets it through.
    await user().click(toolbar().getByRole('menuitem', { name: 'Select downloads' }));
    expect(screen.getByRole('menu', { name: 'Select' })).toBeTruthy();
    await user().keyboard('{Escape}');
    expect(screen.queryByRole('menu', { name: 'Select' })).toBeNull();
    expect(selectedRows()).toEqual([]);
  });

  it('keeps the selected id while a filter hides its row, and shows the controls again when it is back', async () => {
    await mountShell([rec('a.zip'), rec('b.iso', { presentationKind: 'program' })]);
    await user().click(rowNamed('a.zip'));
    await user().selectOptions(screen.getByRole('combobox', { name: 'Filter by file type' }), 'program');
    expect(hint()).toBe('1 of 2');
    await user().selectOptions(screen.getByRole('combobox', { name: 'Filter by file type' }), 'all');
    expect(selectedRows()).toEqual([rowNamed('a.zip')]);
    expect(rowControls()).toContain('Details');
  });
});

describe('ticks', () => {
  it('shows the header box clear, mixed and checked, and toggles all', async () => {
    await mountShell([rec('a.zip'), rec('b.zip'), rec('c.zip')]);
    expect(selectAll().checked).toBe(false);
    expect(selectAll().indeterminate).toBe(false);
    await user().click(tickBox('a.zip'));
    expect(selectAll().checked).toBe(false);
    expect(selectAll().indeterminate).toBe(true);
    await user().click(selectAll());
    expect(['a.zip', 'b.zip', 'c.zip'].map((n) => (tickBox(n) as HTMLInputElement).checked)).toEqual([true, true, true]);
    expect(selectAll().checked).toBe(true);
    expect(selectAll().indeterminate).toBe(false);
    expect(toolbar().getByText('3 selected')).toBeTruthy();
    await user().click(selectAll());
    expect(selectAll().checked).toBe(false);
    expect(document.querySelector('.toolbar__count')?.textContent).toBe('');
  });

  it('empties the ticks at every change of scope, one keystroke included', async () => {
    await mountShell([rec('a.zip'), rec('b.zip')]);
    await user().click(tickBox('a.zip'));
    await user().type(screen.getByRole('searchbox', { name: 'Search downloads' }), 'z');
    // The same rows stay visible, and still nothing is ticked.
    expect(screen.getAllByRole('row')).toHaveLength(3);
    expect((tickBox('a.zip') as HTMLInputElement).checked).toBe(false);
  });

  it('replaces the ticks by the Select items and never adds to them', async () => {
    await mountShell([
      rec('done.zip'),
      rec('bad1.zip', { status: 'failed' }),
      rec('bad2.zip', { status: 'failed' }),
      rec('gone.zip', { status: 'canceled' }),
      rec('run.zip', { status: 'paused' }),
    ]);
    await user().click(tickBox('done.zip'));
    await user().click(tickBox('run.zip'));
    await user().click(toolbar().getByRole('menuitem', { name: 'Select downloads' }));
    const menu = within(screen.getByRole('menu', { name: 'Select' }));
    expect(menu.getByRole('menuitem', { name: /^Select failed downloads/ }).querySelector('.menu__detail')?.textContent).toBe('2');
    await user().click(menu.getByRole('menuitem', { name: /^Select failed downloads/ }));
    const ticked = screen.getAllByRole('checkbox').filter((b) => (b as HTMLInputElement).checked && b !== selectAll());
    expect(ticked.map((b) => b.getAttribute('aria-label'))).toEqual(['Select bad1.zip', 'Select bad2.zip']);
  });
});

describe('bulk removal', () => {
  const remove = () => toolbar().getByRole('button', { name: /^Remove \d+ selected/ });
  const description = (el: HTMLElement) =>
    (el.getAttribute('aria-describedby') ?? '')
      .split(' ')
      .filter(Boolean)
      .map((id) => document.getElementById(id)?.textContent)
      .join(' ');

  it('carries the reason it is disabled as tooltip and accessible description', async () => {
    await mountShell([rec('bad.zip', { status: 'failed' }), rec('run.zip', { status: 'paused' })]);
    expect(remove().textContent).toBe('Remove 0');
    expect((remove() as HTMLButtonElement).disabled).toBe(true);
    expect(remove().getAttribute('title')).toBe('Tick downloads, or use Select, to choose what to remove.');
    expect(description(remove())).toBe('Tick downloads, or use Select, to choose what to remove.');

    await user().click(tickBox('bad.zip'));
    expect(remove().getAttribute('aria-label')).toBe('Remove 1 selected download');
    expect((remove() as HTMLButtonElement).disabled).toBe(false);
    expect(remove().getAttribute('aria-describedby')).toBeNull();

    await user().click(tickBox('run.zip'));
    expect(remove().textContent).toBe('Remove 2');
    expect(remove().getAttribute('aria-label')).toBe('Remove 2 selected downloads');
    expect(remove().getAttribute('title')).toBe('Only finished downloads can be removed.');
    expect(description(remove())).toBe('Only finished downloads can be removed.');
  });

  it('opens from the menu for the visible rows of that status, keeps a refusal inside, and empties the ticks on success', async () => {
    const [a, b, c] = [rec('a.zip'), rec('b.zip', { status: 'failed' }), rec('c.zip')];
    const { bridge } = await mountShell([a, b, c], (fake) => fake.hold('remove_downloads'));
    await user().click(screen.getByRole('menuitem', { name: 'Downloads' }));
    await user().click(screen.getByRole('menuitem', { name: /^Remove completed/ }));
    const dialog = screen.getByRole('dialog', { name: 'Remove from Tavrine Download' });
    expect(within(dialog).getByText('Remove 2 downloads from Tavrine Download?')).toBeTruthy();
    expect(within(dialog).queryByRole('list')).toBeNull();
    expect((tickBox('a.zip') as HTMLInputElement).checked).toBe(true);
    expect((tickBox('b.zip') as HTMLInputElement).checked).toBe(false);

    // Two presses, one call.
    const confirm = within(dialog).getByRole('button', { name: 'Remove 2 downloads' });
    confirm.click();
    confirm.click();
    await settle();
    expect(bridge.callsOf('remove_downloads')).toHaveLength(1);
    await act(async () => {
      bridge.next('remove_downloads').reject({ code: 'not_removable', message: 'one of them is still running' });
      await flush(10);
    });
    expect(within(dialog).getByRole('alert').textContent).toBe('one of them is still running');
    expect(screen.getAllByRole('row')).toHaveLength(4);
    expect((tickBox('a.zip') as HTMLInputElement).checked).toBe(true);

    bridge.answer('remove_downloads', 2).answer('list_downloads', [b]);
    await user().click(within(dialog).getByRole('button', { name: 'Remove 2 downloads' }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByRole('checkbox', { name: 'Select a.zip' })).toBeNull();
    expect(document.querySelector('.toolbar__count')?.textContent).toBe('');
  });

  it('lists the statuses of a mixed set in the order of their names', async () => {
    await mountShell([rec('f.zip', { status: 'failed' }), rec('c1.zip'), rec('x.zip', { status: 'canceled' }), rec('c2.zip')]);
    await user().click(selectAll());
    await user().click(remove());
    const dialog = screen.getByRole('dialog', { name: 'Remove from Tavrine Download' });
    expect(within(dialog).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      'Canceled: 1',
      'Completed: 2',
      'Failed: 1',
    ]);
    expect(within(dialog).queryByRole('alert')).toBeNull();
  });
});

describe('the toolbar', () => {
  it('cancels a row with nothing saved at once, and asks first for one with bytes', async () => {
    const queued = rec('q.zip', { status: 'queued', downloadedBytes: 0, expectedSize: null });
    const paused = rec('p.zip', { status: 'paused', downloadedBytes: 4096 });
    const { bridge } = await mountShell([queued, paused], (b) => b.answer('cancel_download', null));
    await user().click(rowNamed('q.zip'));
    await user().click(toolbar().getByRole('button', { name: 'Cancel download' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.callsOf('cancel_download').map((c) => c.args)).toEqual([{ request: { id: queued.id } }]);

    await user().click(rowNamed('p.zip'));
    await user().click(toolbar().getByRole('button', { name: 'Cancel download' }));
    const dialog = screen.getByRole('dialog', { name: 'Cancel download?' });
    await user().click(within(dialog).getByRole('button', { name: 'Keep downloading' }));
    expect(bridge.callsOf('cancel_download')).toHaveLength(1);
    await user().click(toolbar().getByRole('button', { name: 'Cancel download' }));
    await user().click(screen.getByRole('button', { name: 'Cancel & discard partial' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.callsOf('cancel_download').map((c) => c.args)).toEqual([
      { request: { id: queued.id } },
      { request: { id: paused.id } },
    ]);
  });

  it('offers Pause all while something downloads and Resume queue after it', async () => {
    const a = rec('a.zip', { status: 'probing' });
    const { bridge } = await mountShell([a], (b) => b.answer('pause_all_downloads', { requested: 1, skipped: 0 }));
    expect(toolbar().queryByRole('button', { name: 'Pause all' })).toBeNull();
    await emit(bridge, a.id, { status: 'downloading', downloadedBytes: 10, expectedSize: 100 });
    await user().click(toolbar().getByRole('button', { name: 'Pause all' }));
    await settle();
    expect(toolbar().getByRole('button', { name: 'Resume queue' })).toBeTruthy();
    expect(hint()).toBe('1 of 1');
  });
});

describe('the standing notices', () => {
  it('offers no Update now where this copy cannot install its updates, and says why', async () => {
    await mountShell([], (b) => {
      b.answer('update_notice', { state: 'available', version: '1.2.0' });
      b.answer('macos_install_state', 'translocated');
    });
    const install = screen.getByRole('status', { name: 'Installation incomplete' });
    expect(install.textContent).toContain('Finish installing Tavrine Download');
    expect(install.textContent).toContain('from a temporary copy');
    expect(within(install).queryByRole('button')).toBeNull();
    const strip = screen.getByRole('status', { name: 'Update available' });
    expect(strip.textContent).toContain('Tavrine Download 1.2.0 is available.');
    expect(strip.textContent).toContain('Tavrine Download can install its own updates only from your Applications folder.');
    expect(within(strip).getAllByRole('button').map((b) => b.textContent)).toEqual([
      'Remind me later',
      "Don't remind me about this version",
    ]);
  });

  it('turns into "Installing update" at once when Update now is pressed', async () => {
    const { bridge } = await mountShell([], (b) => {
      b.answer('update_notice', { state: 'available', version: '1.2.0' });
      b.hold('install_pending_update');
    });
    await user().click(screen.getByRole('button', { name: 'Update now' }));
    const strip = screen.getByRole('status', { name: 'Installing update' });
    expect(strip.textContent).toContain('Tavrine Download 1.2.0 is being installed.');
    await act(async () => {
      bridge.next('install_pending_update').reject({ code: 'UPDATE_INSTALL_FAILED', message: 'Could not install the update.' });
      await flush(10);
    });
    const failed = screen.getByRole('status', { name: 'Update not installed' });
    expect(failed.textContent).toContain('Could not install the update.');
    expect(within(failed).getByRole('button', { name: 'Check again' })).toBeTruthy();
  });

  it('says when live updates are unavailable, and still loads the list', async () => {
    await mountShell([rec('a.zip')], (b) => {
      b.holdRegistrations = true;
      queueMicrotask(() => b.failRegistrations());
    });
    await settle();
    expect(screen.getByText(/^Live updates are unavailable\./)).toBeTruthy();
    expect(rowNamed('a.zip')).toBeTruthy();
  });
});
