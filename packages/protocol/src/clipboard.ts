export type CopyState = 'idle' | 'copied' | 'failed';

export const COPY_RESET_MS = 4000;

type WriteText = (text: string) => Promise<void>;

function hostWriter(): WriteText | null {
  const clipboard = (globalThis as { navigator?: { clipboard?: { writeText?: unknown } } }).navigator?.clipboard;
  if (clipboard === undefined || typeof clipboard.writeText !== 'function') return null;
  const writeText = clipboard.writeText as WriteText;
  return (text) => writeText.call(clipboard, text);
}

/** Whether the host offers a clipboard text writer at all. Read once by the owner. */
export function clipboardAvailable(): boolean {
  return hostWriter() !== null;
}

export interface CopyController {
  readonly state: CopyState;
  copy(text: string): Promise<void>;
  /** The owner went away: cancel the reset timer and ignore late answers. */
  dispose(): void;
}

/**
 * The copy-state machine behind the copy control: exactly the text given is
 * written; only a host that accepted it announces "copied". Every
 * announcement restarts the reset to "idle".
 */
export function createCopyController(options: {
  onChange: (state: CopyState) => void;
  writeText?: WriteText | null | undefined;
}): CopyController {
  let state: CopyState = 'idle';
  let timer: ReturnType<typeof setTimeout> | undefined;
  let disposed = false;

  const announce = (next: CopyState): void => {
    if (disposed) return;
    if (timer !== undefined) clearTimeout(timer);
    state = next;
    options.onChange(state);
    timer = setTimeout(() => {
      timer = undefined;
      state = 'idle';
      options.onChange(state);
    }, COPY_RESET_MS);
  };

  return {
    get state() {
      return state;
    },
    async copy(text: string) {
      const write = options.writeText === undefined ? hostWriter() : options.writeText;
      if (write === null) {
        announce('failed');
        return;
      }
      try {
        await write(text);
        announce('copied');
      } catch {
        announce('failed');
      }
    },
    dispose() {
      disposed = true;
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
    },
  };
}
