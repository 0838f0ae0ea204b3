import { useState } from 'react';
import type { DownloadClient } from '../ipc/client.js';

/**
 * The observable part of a state holder: an immutable snapshot replaced on
 * every change, read by React through `useSyncExternalStore`. Holders keep
 * their truth outside React so that answers and events that interleave at
 * every wait are applied at once and in order, not when a render comes.
 */
export class Observable<T> {
  #snapshot: T;
  readonly #listeners = new Set<() => void>();

  constructor(initial: T) {
    this.#snapshot = initial;
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => {
      this.#listeners.delete(listener);
    };
  };

  readonly getSnapshot = (): T => this.#snapshot;

  protected publish(next: T): void {
    this.#snapshot = next;
    for (const listener of [...this.#listeners]) listener();
  }
}

/**
 * One holder per client: made on first render (a render that React throws
 * away makes one that is never attached, which costs nothing), and made
 * again when the client changes.
 */
export function useHolder<H>(client: DownloadClient, make: (client: DownloadClient) => H): H {
  const [entry, setEntry] = useState(() => ({ client, holder: make(client) }));
  if (entry.client !== client) {
    const next = { client, holder: make(client) };
    setEntry(next);
    return next.holder;
  }
  return entry.holder;
}
