// Lets a live event redraw its own row and not the list. The list holder
// replaces only the changed row's object; this store remembers the rows of
// the last drawing by id and tells each row's subscriber when its object
// changed. The table body is drawn again only when membership or order does.
import { useSyncExternalStore } from 'react';
import type { DownloadView } from '../state';

export class RowStore {
  #rows: readonly DownloadView[] = [];
  readonly #byId = new Map<string, DownloadView>();
  readonly #listeners = new Map<string, Set<() => void>>();
  #changed: string[] = [];

  /**
   * Takes the rows of a drawing before the body reads them; the changed ids
   * are told by `announce`, after the drawing has been committed.
   */
  take(rows: readonly DownloadView[]): void {
    if (rows === this.#rows) return;
    const previous = this.#rows;
    this.#rows = rows;
    // Most drawings change one object in place.
    let reshaped = previous.length !== rows.length;
    for (let i = 0; i < rows.length; i += 1) {
      const row = rows[i]!;
      const before = previous[i];
      if (before === row) continue;
      if (before === undefined || before.id !== row.id) reshaped = true;
      if (this.#byId.get(row.id) !== row) {
        this.#byId.set(row.id, row);
        this.#changed.push(row.id);
      }
    }
    if (!reshaped) return;
    const present = new Set(rows.map((row) => row.id));
    for (const id of [...this.#byId.keys()]) if (!present.has(id)) this.#byId.delete(id);
  }

  announce(): void {
    const changed = this.#changed;
    if (changed.length === 0) return;
    this.#changed = [];
    for (const id of changed) for (const listener of [...(this.#listeners.get(id) ?? [])]) listener();
  }

  get(id: string): DownloadView | undefined {
    return this.#byId.get(id);
  }

  subscribe(id: string, listener: () => void): () => void {
    let set = this.#listeners.get(id);
    if (set === undefined) {
      set = new Set();
      this.#listeners.set(id, set);
    }
    set.add(listener);
    return () => {
      const current = this.#listeners.get(id);
      if (current === undefined) return;
      current.delete(listener);
      if (current.size === 0) this.#listeners.delete(id);
    };
  }
}

/** The ids of `rows` in order, as one array that keeps its identity while they stay the same. */
export function sameIds(previous: readonly string[], rows: readonly DownloadView[]): readonly string[] {
  if (previous.length === rows.length) {
    let same = true;
    for (let i = 0; i < rows.length; i += 1) {
      if (previous[i] !== rows[i]!.id) {
        same = false;
        break;
      }
    }
    if (same) return previous;
  }
  return rows.map((row) => row.id);
}

export function useStoredRow(store: RowStore, id: string): DownloadView | undefined {
  return useSyncExternalStore(
    (listener) => store.subscribe(id, listener),
    () => store.get(id),
  );
}
