import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { COPY_RESET_MS, clipboardAvailable, createCopyController, type CopyState } from '../src/index.js';

describe('copy controller', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  function setup(writeText?: ((text: string) => Promise<void>) | null) {
    const states: CopyState[] = [];
    const controller = createCopyController({ onChange: (s) => states.push(s), writeText });
    return { controller, states };
  }

  it('writes exactly the text given and announces "copied"', async () => {
    const write = vi.fn(async (_: string) => {});
    const { controller, states } = setup(write);
    await controller.copy('https://example.com/a b\n');
    expect(write).toHaveBeenCalledWith('https://example.com/a b\n');
    expect(controller.state).toBe('copied');
    expect(states).toEqual(['copied']);
  });

  it.each([
    ['a refused write', async () => Promise.reject(new DOMException('denied', 'NotAllowedError'))],
    ['no writer at all', null],
  ] as const)('announces "failed" on %s, never "copied"', async (_, write) => {
    const { controller, states } = setup(write);
    await controller.copy('x');
    expect(states).toEqual(['failed']);
  });

  it('keeps "copied" until 4000 ms after the second of two copies', async () => {
    const { controller, states } = setup(async () => {});
    await controller.copy('a');
    vi.advanceTimersByTime(3000);
    await controller.copy('b');
    vi.advanceTimersByTime(3999);
    expect(controller.state).toBe('copied');
    vi.advanceTimersByTime(1);
    expect(controller.state).toBe('idle');
    expect(states).toEqual(['copied', 'copied', 'idle']);
    expect(COPY_RESET_MS).toBe(4000);
  });

  it('stops announcing once its owner went away', async () => {
    let finish!: () => void;
    const { controller, states } = setup(() => new Promise<void>((resolve) => (finish = resolve)));
    const copying = controller.copy('a');
    controller.dispose();
    finish();
    await copying;
    vi.advanceTimersByTime(10_000);
    expect(states).toEqual([]);
  });

  it('cancels the reset timer on dispose', async () => {
    const { controller, states } = setup(async () => {});
    await controller.copy('a');
    controller.dispose();
    vi.advanceTimersByTime(10_000);
    expect(states).toEqual(['copied']);
  });

  it('reads the host clipboard writer', async () => {
    expect(clipboardAvailable()).toBe(false);
    const writeText = vi.fn(async (_: string) => {});
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    expect(clipboardAvailable()).toBe(true);
    const { controller } = setup();
    await controller.copy('t');
    expect(writeText).toHaveBeenCalledWith('t');
  });
});
