import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AboutDialog } from '../../src/components/AboutDialog';
import { ShareDialog } from '../../src/components/ShareDialog';
import { shortcutModifier, ShortcutsDialog } from '../../src/components/ShortcutsDialog';
import { createCommandClient } from '../../src/ipc/client';
import { FakeBridge, flush } from '../support/fakeBridge';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('About', () => {
  it('shows "—" until the version is answered, then the version, and at once when opened again', async () => {
    const bridge = new FakeBridge();
    const client = createCommandClient(bridge);
    const { unmount } = render(<AboutDialog client={client} onClose={() => {}} />);
    const facts = () => within(document.querySelector('.about__facts') as HTMLElement);
    expect(facts().getByText('—')).toBeTruthy();
    expect(facts().getByText('tavrine.app')).toBeTruthy();
    await act(async () => {
      bridge.next('installed_version').resolve('1.0.2');
      await flush();
    });
    expect(facts().getByText('1.0.2')).toBeTruthy();
    unmount();
    render(<AboutDialog client={client} onClose={() => {}} />);
    expect(facts().getByText('1.0.2')).toBeTruthy();
    expect(bridge.callsOf('installed_version')).toHaveLength(1);
  });

  it('shows an empty or failed version as "—"', async () => {
    const bridge = new FakeBridge().answer('installed_version', () => Promise.reject('no'));
    render(<AboutDialog client={createCommandClient(bridge)} onClose={() => {}} />);
    await act(() => flush());
    expect(within(document.querySelector('.about__facts') as HTMLElement).getByText('—')).toBeTruthy();
  });

  it('fetches the notices only on request and shows them as plain text', async () => {
    const notices = '# Notices\n\n<img src=x onerror="alert(1)"> **bold**';
    const bridge = new FakeBridge().answer('installed_version', '1.0.2');
    render(<AboutDialog client={createCommandClient(bridge)} onClose={() => {}} />);
    await act(() => flush());
    expect(bridge.callsOf('third_party_notices')).toHaveLength(0);
    await userEvent.click(screen.getByRole('button', { name: 'Open source notices' }));
    await act(async () => {
      bridge.next('third_party_notices').resolve(notices);
      await flush();
    });
    const block = document.querySelector('pre.about__notices') as HTMLElement;
    expect(block.textContent).toBe(notices);
    expect(block.querySelector('img, h1, strong')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Open source notices' })).toBeNull();
    expect(document.activeElement).toBe(block);
  });

  it('keeps the button for another try when the notices cannot be fetched', async () => {
    const bridge = new FakeBridge().answer('installed_version', '1.0.2');
    render(<AboutDialog client={createCommandClient(bridge)} onClose={() => {}} />);
    await userEvent.click(screen.getByRole('button', { name: 'Open source notices' }));
    await act(async () => {
      bridge.next('third_party_notices').reject({ code: 'x', message: 'no' });
      await flush();
    });
    expect(screen.getByRole('button', { name: 'Open source notices' })).toBeTruthy();
  });

  it('closes with Done', async () => {
    const onClose = vi.fn();
    render(<AboutDialog client={createCommandClient(new FakeBridge())} onClose={onClose} />);
    await userEvent.click(screen.getByRole('button', { name: 'Done' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('Share', () => {
  function stubHost(host: { share?: (data: unknown) => Promise<void>; writeText?: (text: string) => Promise<void> }) {
    vi.stubGlobal('navigator', {
      ...navigator,
      userAgent: navigator.userAgent,
      share: host.share,
      clipboard: host.writeText ? { writeText: host.writeText } : undefined,
    });
  }

  it('with neither route shows the address, no buttons, and says how to copy it', () => {
    stubHost({});
    render(<ShareDialog onClose={() => {}} />);
    expect((screen.getByRole('textbox', { name: 'Address' }) as HTMLInputElement).value).toBe('https://tavrine.app');
    expect(screen.queryByRole('button', { name: 'Share…' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Copy link' })).toBeNull();
    expect(screen.getByRole('status').textContent).toBe(
      'This window offers no clipboard. Select the address above to copy it.',
    );
  });

  it('copies the link, says so for 4000 ms from the latest copy, then clears the line', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(() => Promise.resolve());
    stubHost({ writeText });
    render(<ShareDialog onClose={() => {}} />);
    // Not user-event's setup(): it puts a clipboard of its own in the host's place.
    const click = () => act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Copy link' }));
      await flush();
    });
    await click();
    expect(writeText).toHaveBeenCalledWith('https://tavrine.app');
    expect(screen.getByRole('status').textContent).toBe('Link copied to the clipboard.');
    await act(() => vi.advanceTimersByTimeAsync(3000));
    await click();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByRole('status').textContent).toBe('Link copied to the clipboard.');
    await act(() => vi.advanceTimersByTimeAsync(1100));
    expect(screen.getByRole('status').textContent).toBe('');
  });

  it('says a refused copy failed and selects the address', async () => {
    stubHost({ writeText: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) });
    render(<ShareDialog onClose={() => {}} />);
    await userEvent.click(screen.getByRole('button', { name: 'Copy link' }));
    await act(() => flush());
    expect(screen.getByRole('status').textContent).toBe('The link could not be copied. It is selected above.');
    const input = screen.getByRole('textbox', { name: 'Address' }) as HTMLInputElement;
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, input.value.length]);
  });

  it('hands the sheet the product page and drops its button, silently, once the sheet is dismissed', async () => {
    const share = vi.fn(() => Promise.reject(new DOMException('dismissed', 'AbortError')));
    stubHost({ share });
    render(<ShareDialog onClose={() => {}} />);
    await userEvent.click(screen.getByRole('button', { name: 'Share…' }));
    await act(() => flush());
    expect(share).toHaveBeenCalledWith({ title: 'Tavrine Download', url: 'https://tavrine.app' });
    expect(screen.queryByRole('button', { name: 'Share…' })).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('');
  });
});

describe('Keyboard shortcuts', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120', 'Ctrl'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'Ctrl'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', '⌘'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', '⌘'],
  ])('under %s uses %s', (agent, modifier) => {
    expect(shortcutModifier(agent)).toBe(modifier);
  });

  it('lists each binding the interface has, keys as the row header', () => {
    render(<ShortcutsDialog onClose={() => {}} />);
    const rows = screen.getAllByRole('row').map((row) => [
      within(row).getByRole('rowheader').textContent,
      within(row).getByRole('cell').textContent,
    ]);
    expect(rows).toEqual([
      ['Ctrl+F', 'Move the cursor to the search field'],
      ['Enter', 'Open details for the selected download'],
      ['Escape', 'Close a dialog, or clear the selection'],
      ['Tab', 'Move to the next control'],
      ['Shift+Tab', 'Move to the previous control'],
      ['← →', 'Move between menus in the command bar'],
      ['↑ ↓', 'Move between items in an open menu'],
    ]);
    expect(screen.getAllByRole('rowheader')[0]!.querySelector('kbd')?.textContent).toBe('Ctrl+F');
  });
});
