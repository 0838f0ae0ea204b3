import { memo, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Button, Spinner } from '@qel/ui';
import type { DownloadView, LoadState } from '../state';
import { StoredRow, type RowHandlers } from './DownloadRow';
import { EmptyState } from './EmptyState';
import { RowStore, sameIds } from './rowStore';

export interface DownloadListProps {
  /** The visible rows, in the list state's order. */
  rows: readonly DownloadView[];
  /** Every download, filtered or not. */
  total: number;
  loadState: LoadState;
  loadError: string | null;
  selectedId: string | null;
  ticked: ReadonlySet<string>;
  windowClosed: boolean;
  onSelect: (id: string) => void;
  onTick: (id: string) => void;
  onToggleAll: () => void;
  onActivate: (id: string) => void;
  onReload: () => void;
}

interface BodyProps {
  ids: readonly string[];
  store: RowStore;
  selectedId: string | null;
  ticked: ReadonlySet<string>;
  windowClosed: boolean;
  handlers: RowHandlers;
}

/** Rows per block of the body; the browser skips the drawing of blocks out of view. */
export const ROWS_PER_BLOCK = 64;
/** The height of a row in the style sheet, which a block out of view takes per row. */
const ROW_HEIGHT_PX = 25;

interface BlockProps extends Omit<BodyProps, 'selectedId' | 'ticked'> {
  /** The selected id when it is one of this block's rows, else none. */
  selectedId: string | null;
  /** The ticked ids among this block's rows, joined: a block is drawn again only when its own ticks change. */
  tickedKey: string;
  ticked: ReadonlySet<string>;
}

const RowBlock = memo(
  function RowBlock({ ids, store, selectedId, ticked, windowClosed, handlers }: BlockProps) {
    return (
      <div
        role="none"
        className="dl-block"
        style={{ containIntrinsicSize: `auto ${ids.length * ROW_HEIGHT_PX}px` }}
      >
        {ids.map((id) => (
          <StoredRow
            key={id}
            id={id}
            store={store}
            selected={id === selectedId}
            ticked={ticked.has(id)}
            windowClosed={windowClosed}
            handlers={handlers}
          />
        ))}
      </div>
    );
  },
  (a, b) =>
    a.ids === b.ids &&
    a.store === b.store &&
    a.selectedId === b.selectedId &&
    a.tickedKey === b.tickedKey &&
    a.windowClosed === b.windowClosed &&
    a.handlers === b.handlers,
);

/** The blocks of `ids`, each keeping its identity while its own ids stay the same. */
function blocksOf(previous: readonly (readonly string[])[], ids: readonly string[]): (readonly string[])[] {
  const blocks: (readonly string[])[] = [];
  for (let start = 0, n = 0; start < ids.length; start += ROWS_PER_BLOCK, n += 1) {
    const slice = ids.slice(start, start + ROWS_PER_BLOCK);
    const before = previous[n];
    blocks.push(before !== undefined && before.length === slice.length && before.every((id, i) => id === slice[i]) ? before : slice);
  }
  return blocks;
}

// Drawn again only when membership, order, selection, ticks or the window
// reading change; a live event reaches its row through the store. The
// blocks let the browser skip the layout and painting of rows out of view.
const TableBody = memo(function TableBody({ ids, store, selectedId, ticked, windowClosed, handlers }: BodyProps) {
  const previous = useRef<readonly (readonly string[])[]>([]);
  const blocks = useMemo(() => blocksOf(previous.current, ids), [ids]);
  useLayoutEffect(() => {
    previous.current = blocks;
  });
  return (
    <div role="rowgroup" className="dl-tbody">
      {blocks.map((block, n) => {
        const selected = selectedId !== null && block.includes(selectedId) ? selectedId : null;
        const tickedKey = ticked.size === 0 ? '' : block.filter((id) => ticked.has(id)).join(' ');
        return (
          <RowBlock
            key={n}
            ids={block}
            store={store}
            selectedId={selected}
            ticked={ticked}
            tickedKey={tickedKey}
            windowClosed={windowClosed}
            handlers={handlers}
          />
        );
      })}
    </div>
  );
});

function SelectAll({ count, tickedCount, onToggle }: { count: number; tickedCount: number; onToggle: () => void }) {
  const box = useRef<HTMLInputElement>(null);
  const mixed = tickedCount > 0 && tickedCount < count;
  useLayoutEffect(() => {
    if (box.current) box.current.indeterminate = mixed;
  }, [mixed]);
  return (
    <input
      ref={box}
      type="checkbox"
      className="dl-row__tick"
      aria-label="Select all matching downloads"
      checked={count > 0 && tickedCount === count}
      onChange={onToggle}
    />
  );
}

/** The table of downloads, or what stands in its place while there is none to show. */
export function DownloadList(props: DownloadListProps) {
  const { rows, total, loadState, loadError, selectedId, ticked, windowClosed } = props;

  const [store] = useState(() => new RowStore());
  // Taken while drawing, so rows drawn now read this drawing's records;
  // the rows that are not drawn hear of their change once it is committed.
  store.take(rows);
  useLayoutEffect(() => store.announce());

  const idsRef = useRef<readonly string[]>([]);
  const ids = sameIds(idsRef.current, rows);
  useLayoutEffect(() => {
    idsRef.current = ids;
  });

  // One handler object for the list's life; it calls the latest callbacks.
  const latest = useRef(props);
  useLayoutEffect(() => {
    latest.current = props;
  });
  const [handlers] = useState<RowHandlers>(() => ({
    select: (id) => latest.current.onSelect(id),
    tick: (id) => latest.current.onTick(id),
    activate: (id) => latest.current.onActivate(id),
  }));

  const tickedCount = useMemo(() => ids.reduce((n, id) => (ticked.has(id) ? n + 1 : n), 0), [ids, ticked]);

  if (loadState === 'loading') {
    return (
      <div className="dl-status" role="status">
        <Spinner label="Loading downloads" />
        <span>Loading downloads…</span>
      </div>
    );
  }
  if (loadState === 'error') {
    return (
      <div className="dl-status dl-status--error" role="alert">
        <span>{loadError ?? 'Could not load downloads.'}</span>
        <Button onClick={props.onReload}>Try again</Button>
      </div>
    );
  }
  if (total === 0) return <EmptyState />;
  if (rows.length === 0) {
    return (
      <div className="dl-status" role="note">
        No downloads match this filter.
      </div>
    );
  }

  return (
    <div role="table" aria-label="Downloads" className="dl-table">
      <div role="rowgroup" className="dl-thead">
        <div role="row" className="dl-thead-row">
          <div role="columnheader" className="dl-th dl-th--name">
            <SelectAll count={ids.length} tickedCount={tickedCount} onToggle={props.onToggleAll} />
            Name
          </div>
          <div role="columnheader" className="dl-th dl-th--status">
            Status
          </div>
          <div role="columnheader" className="dl-th dl-th--progress">
            Progress
          </div>
          <div role="columnheader" className="dl-th dl-th--size">
            Size
          </div>
          <div role="columnheader" className="dl-th dl-th--speed">
            Speed
          </div>
          <div role="columnheader" className="dl-th dl-th--parallel">
            Parallel
          </div>
          <div role="columnheader" className="dl-th dl-th--when">
            ETA / Time
          </div>
        </div>
      </div>
      <TableBody
        ids={ids}
        store={store}
        selectedId={selectedId}
        ticked={ticked}
        windowClosed={windowClosed}
        handlers={handlers}
      />
    </div>
  );
}
