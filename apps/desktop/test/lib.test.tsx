import { act, render, renderHook, screen } from '@testing-library/react';
import { IconCache, IconResolver } from '@qel/protocol';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCommandClient } from '../src/ipc/client.js';
import { DownloadClientProvider, useDownloadClient } from '../src/ipc/context.js';
import { useCopyToClipboard } from '../src/lib/useCopyToClipboard.js';
import { useFileIcon } from '../src/lib/useFileIcon.js';
import { FakeBridge, flush } from './support/fakeBridge.js';

const PNG = 'iVBORw0KGgo=';

function withClient(bridge: FakeBridge) {
  const client = createCommandClient(bridge);
  return ({ children }: { children: ReactNode }) => <DownloadClientProvider client={client}>{children}</DownloadClientProvider>;
}

describe('client provider', () => {
  it('hands its client to the views beneath it and refuses a view outside it', () => {
    const client = createCommandClient(new FakeBridge());
    const inside = renderHook(() => useDownloadClient(), {
      wrapper: ({ children }) => <DownloadClientProvider client={client}>{children}</DownloadClientProvider>,
    });
    expect(inside.result.current).toBe(client);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => renderHook(() => useDownloadClient())).toThrow('useDownloadClient must be used within a DownloadClientProvider');
    vi.mocked(console.error).mockRestore();
  });
});

describe('file icon of a row', () => {
  it('asks once for two rows of one type, swaps to the answer, and asks nothing for a rename within the type', async () => {
    const bridge = new FakeBridge();
    const resolver = new IconResolver(new IconCache());
    function Row({ name }: { name: string }) {
      const icon = useFileIcon(name, resolver);
      return <img alt={name} data-native={String(icon.native)} src={icon.src ?? 'glyph'} />;
    }
    const view = render(
      <>
        <Row name="a.pdf" />
        <Row name="B.PDF" />
      </>,
      { wrapper: withClient(bridge) },
    );
    await act(flush);
    expect(bridge.callsOf('get_file_type_icon')).toHaveLength(1);
    expect(bridge.calls[0]?.args).toEqual({ request: { filename: 'a.pdf', logicalSize: 16 } });
    expect(screen.getByAltText('a.pdf').getAttribute('src')).toBe('glyph');
    await act(async () => {
      bridge.next('get_file_type_icon').resolve({ key: 'pdf|16', format: 'png', data: PNG, native: true });
      await flush();
    });
    expect(screen.getByAltText('B.PDF').getAttribute('src')).toBe(`data:image/png;base64,${PNG}`);

    view.rerender(
      <>
        <Row name="renamed.pdf" />
        <Row name="B.PDF" />
      </>,
    );
    await act(flush);
    expect(screen.getByAltText('renamed.pdf').getAttribute('data-native')).toBe('true');
    expect(bridge.callsOf('get_file_type_icon')).toHaveLength(1);
  });

  it('shows the generic glyph for a failed request and does not ask again for that type', async () => {
    const bridge = new FakeBridge().answer('get_file_type_icon', () => Promise.reject({ code: 'icon_unavailable', message: 'x' }));
    const resolver = new IconResolver(new IconCache());
    const wrapper = withClient(bridge);
    const first = renderHook(() => useFileIcon('setup.exe', resolver), { wrapper });
    await act(flush);
    expect(first.result.current).toEqual({ native: false, src: null });
    first.unmount();
    const again = renderHook(() => useFileIcon('other.exe', resolver), { wrapper });
    await act(flush);
    expect(again.result.current).toEqual({ native: false, src: null });
    expect(bridge.callsOf('get_file_type_icon')).toHaveLength(1);
  });

  it('does not swap a row that went away before its icon arrived', async () => {
    const bridge = new FakeBridge();
    const resolver = new IconResolver(new IconCache());
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const row = renderHook(() => useFileIcon('clip.mkv', resolver), { wrapper: withClient(bridge) });
    await act(flush);
    row.unmount();
    await act(async () => {
      bridge.next('get_file_type_icon').resolve({ key: 'mkv|16', format: 'png', data: PNG, native: true });
      await flush();
    });
    expect(errors).not.toHaveBeenCalled();
    // The answer is cached for the next row all the same.
    expect(resolver.cache.peek('mkv|16')).toEqual({ native: true, src: `data:image/png;base64,${PNG}` });
    errors.mockRestore();
  });
});

describe('copy to clipboard', () => {
  const writes: string[] = [];
  let refuse = false;

  beforeEach(() => {
    vi.useFakeTimers();
    writes.length = 0;
    refuse = false;
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: {
        writeText: (text: string) => {
          if (refuse) return Promise.reject(new DOMException('denied', 'NotAllowedError'));
          writes.push(text);
          return Promise.resolve();
        },
      },
    });
  });

  afterEach(() => {
    vi.useRealTimers();
    Reflect.deleteProperty(navigator, 'clipboard');
  });

  it('writes exactly the text, and keeps "copied" until 4000 ms after the latest copy', async () => {
    const { result } = renderHook(() => useCopyToClipboard());
    expect(result.current.state).toBe('idle');
    await act(() => result.current.copy('https://a.test/x?y=1'));
    expect(writes).toEqual(['https://a.test/x?y=1']);
    expect(result.current.state).toBe('copied');
    await act(async () => vi.advanceTimersByTime(3000));
    await act(() => result.current.copy('again'));
    await act(async () => vi.advanceTimersByTime(3999));
    expect(result.current.state).toBe('copied');
    await act(async () => vi.advanceTimersByTime(1));
    expect(result.current.state).toBe('idle');
  });

  it('announces a refusal of the host as failed, never as copied', async () => {
    refuse = true;
    const { result } = renderHook(() => useCopyToClipboard());
    await act(() => result.current.copy('x'));
    expect(result.current.state).toBe('failed');
  });

  it('cancels its reset when the owner goes away', async () => {
    const { result, unmount } = renderHook(() => useCopyToClipboard());
    await act(() => result.current.copy('x'));
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
