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

/**
 * Rows per block of the body, on average; the browser skips the drawing of
 * blocks out of view. Rows keep the block they were drawn in: a row moved
 * into another block is made again, so a change that shifted every row
 * across fixed cuts (rows added at the top, thousands removed) would rebuild
 * the whole list.
 */
export const ROWS_PER_BLOCK = 64;
/** No block grows past this. */
const MAX_BLOCK_ROWS = 4 * ROWS_PER_BLOCK;
/** The height of a row in the style sheet, which a block out of view takes per row. */
const ROW_HEIGHT_PX = 25;

// Where new rows end a block: after a row whose id hashes to a multiple of
// the mean size. FNV-1a with a final mix, so identifiers that differ only in
// their last characters still end blocks evenly.
function endsBlock(id: string): boolean {
  let h = 0x811c9dc5;
  for (let i = 0; i < id.length; i += 1) {
    h ^= id.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  h ^= h >>> 16;
  h = Math.imul(h, 0x45d9f3b);
  h ^= h >>> 16;
  return (h >>> 0) % ROWS_PER_BLOCK === 0;
}

interface Block {
  key: string;
  ids: readonly string[];
}

/**
 * The blocks of `ids`. Rows that were drawn stay in their block, which keeps
 * its key (and its identity while its ids stay the same); new rows join the
 * block they fall in or the one after them, or end one at a hashed cut; a
 * block left small joins its neighbour.
 */
function blocksOf(previous: readonly Block[], ids: readonly string[]): Block[] {
  const owner = new Map<string, Block>();
  for (const block of previous) for (const id of block.ids) owner.set(id, block);
  const blocks: Block[] = [];
  const used = new Set<string>();
  let start = 0;
  let from: Block | undefined;
  for (let i = 0; i < ids.length; i += 1) {
    const id = ids[i]!;
    const mine = owner.get(id);
    from ??= mine;
    const end = i + 1;
    const next = end < ids.length ? owner.get(ids[end]!) : undefined;
    // Rows shown again (a filter or a search cleared) are new here: they
    // join the block around them rather than cut it at each of them.
    const cut =
      end === ids.length ||
      end - start >= MAX_BLOCK_ROWS ||
      (mine === undefined && endsBlock(id)) ||
      (next !== undefined && from !== undefined && next !== from);
    if (!cut) continue;
    let key = from !== undefined && !used.has(from.key) ? from.key : id;
    while (used.has(key)) key += '+';
    used.add(key);
    const slice = ids.slice(start, end);
    const same = from !== undefined && from.key === key && from.ids.length === slice.length && from.ids.every((x, n) => x === slice[n]);
    blocks.push(same ? from! : { key, ids: slice });
    start = end;
    from = undefined;
  }
  // Blocks left small by removals join a neighbour, so that a long session
  // never ends with a block per row; only the smaller one's rows are made
  // again.
  const joined: Block[] = [];
  for (const block of blocks) {
    const last = joined[joined.length - 1];
    if (
      last !== undefined &&
      Math.min(last.ids.length, block.ids.length) < ROWS_PER_BLOCK / 4 &&
      last.ids.length + block.ids.length <= ROWS_PER_BLOCK
    ) {
      const kept = last.ids.length >= block.ids.length ? last : block;
      joined[joined.length - 1] = { key: kept.key, ids: [...last.ids, ...block.ids] };
    } else {
      joined.push(block);
    }
  }
  return joined;
}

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

// Drawn again only when membership, order, selection, ticks or the window
// reading change; a live event reaches its row through the store. The
// blocks let the browser skip the layout and painting of rows out of view.
const TableBody = memo(function TableBody({ ids, store, selectedId, ticked, windowClosed, handlers }: BodyProps) {
  const previous = useRef<readonly Block[]>([]);
  const blocks = useMemo(() => blocksOf(previous.current, ids), [ids]);
  useLayoutEffect(() => {
    previous.current = blocks;
  });
  return (
    <div role="rowgroup" className="dl-tbody">
      {blocks.map(({ key, ids: block }) => {
        const selected = selectedId !== null && block.includes(selectedId) ? selectedId : null;
        const tickedKey = ticked.size === 0 ? '' : block.filter((id) => ticked.has(id)).join(' ');
        return (
          <RowBlock
            key={key}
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
