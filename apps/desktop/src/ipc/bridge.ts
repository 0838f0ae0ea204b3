// The one place that reaches the native side's script bridge. The window
// injects `window.__TAVRINE__` before any page script runs; everything else
// goes through a `ScriptBridge` handed to the command client, so tests can
// put a fake bridge in its place.

/** The page's road to the native side, as the window provides it. */
export interface ScriptBridge {
  /**
   * Runs a named command. Resolves with its answer (null for nothing);
   * rejects with the rejection as it is: a `{code, message}` object for a
   * command error, a plain text for the frame's own refusals.
   */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Resolves once the handler is registered, with the function that removes it. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __TAVRINE__?: ScriptBridge;
  }
}

const MISSING = 'the native bridge is not available';

function isBridge(value: unknown): value is ScriptBridge {
  if (typeof value !== 'object' || value === null) return false;
  const candidate = value as { invoke?: unknown; listen?: unknown };
  return typeof candidate.invoke === 'function' && typeof candidate.listen === 'function';
}

/**
 * The window's bridge. It is looked up on first use and kept from then on,
 * so a later script cannot swap the object the client talks to. Without a
 * bridge (the page opened outside the window) every call fails with a
 * plain text, which the client turns into its "unknown" error.
 */
export function windowBridge(): ScriptBridge {
  let found: ScriptBridge | null = null;
  const lookup = (): ScriptBridge | null => {
    if (found === null && typeof window !== 'undefined' && isBridge(window.__TAVRINE__)) {
      found = window.__TAVRINE__;
    }
    return found;
  };
  return {
    invoke(cmd, args) {
      const bridge = lookup();
      if (bridge === null) return Promise.reject(MISSING);
      return args === undefined ? bridge.invoke(cmd) : bridge.invoke(cmd, args);
    },
    listen(event, handler) {
      const bridge = lookup();
      if (bridge === null) return Promise.reject(MISSING);
      return bridge.listen(event, handler);
    },
  };
}
