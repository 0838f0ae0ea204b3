// The selection and tick model of the downloads view. One selected id for
// the toolbar's row controls; a set of ticked ids for bulk actions. Both are
// kept by id, never by position, and are independent of each other.
import { useCallback, useEffect, useMemo, useState } from 'react';
import type { DownloadView } from '../state';

/** The narrowing of the list the ticks belong to: filters and the search text as typed. */
export interface Scope {
  filter: string;
  kindFilter: string;
  query: string;
}

const EMPTY: ReadonlySet<string> = new Set();

const sameScope = (a: Scope, b: Scope) => a.filter === b.filter && a.kindFilter === b.kindFilter && a.query === b.query;

export interface Selection {
  selectedId: string | null;
  /** The visible row with the selected id; none while that row is filtered away. */
  selectedRow: DownloadView | null;
  ticked: ReadonlySet<string>;
  /** The visible rows whose ids are ticked, in list order. */
  tickedRows: readonly DownloadView[];
  select(id: string): void;
  clearSelection(): void;
  /** Clears the selection only while it is still `id`. */
  clearSelectionOf(id: string): void;
  tick(id: string): void;
  /** Empties the ticks when every visible row is ticked, else ticks exactly the visible rows. */
  toggleAll(): void;
  /** Replaces the ticks; never adds to them. */
  tickExactly(ids: Iterable<string>): void;
  clearTicks(): void;
}

export function useSelection(visible: readonly DownloadView[], scope: Scope): Selection {
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [ticked, setTicked] = useState<ReadonlySet<string>>(EMPTY);
  const [seenScope, setSeenScope] = useState<Scope>(scope);

  // Ticks follow the scope: no action reaches past the filter to rows the
  // person is not looking at. Every keystroke in the search counts.
  let current = ticked;
  if (!sameScope(seenScope, scope)) {
    setSeenScope(scope);
    if (ticked.size > 0) setTicked(EMPTY);
    current = EMPTY;
  }

  const selectedRow = useMemo(
    () => (selectedId === null ? null : (visible.find((row) => row.id === selectedId) ?? null)),
    [visible, selectedId],
  );
  const tickedRows = useMemo(
    () => (current.size === 0 ? [] : visible.filter((row) => current.has(row.id))),
    [visible, current],
  );

  const select = useCallback((id: string) => setSelectedId(id), []);
  const clearSelection = useCallback(() => setSelectedId(null), []);
  const clearSelectionOf = useCallback((id: string) => setSelectedId((now) => (now === id ? null : now)), []);
  const tick = useCallback(
    (id: string) =>
      setTicked((now) => {
        const next = new Set(now);
        if (!next.delete(id)) next.add(id);
        return next;
      }),
    [],
  );
  const tickExactly = useCallback((ids: Iterable<string>) => setTicked(new Set(ids)), []);
  const clearTicks = useCallback(() => setTicked(EMPTY), []);
  const toggleAll = () => {
    const all = visible.length > 0 && visible.every((row) => current.has(row.id));
    setTicked(all ? EMPTY : new Set(visible.map((row) => row.id)));
  };

  return {
    selectedId,
    selectedRow,
    ticked: current,
    tickedRows,
    select,
    clearSelection,
    clearSelectionOf,
    tick,
    toggleAll,
    tickExactly,
    clearTicks,
  };
}

/**
 * Escape anywhere clears the selection while the view is shown. An open
 * dialog takes Escape first and stops it; a menu or a field lets it through.
 */
export function useEscapeClearsSelection(clear: () => void): void {
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') clear();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, [clear]);
}
