import { memo, type KeyboardEvent, type SyntheticEvent } from 'react';
import type { DownloadView } from '../state';
import { FileIcon } from './FileIcon';
import { PriorityIndicator } from './PriorityIndicator';
import {
  nameTitle,
  parallelCount,
  progressCell,
  scheduledFullOf,
  segmentsTitle,
  showsPriority,
  sizeCell,
  speedCell,
  whenCell,
  type ProgressCell,
} from './rowCells';
import { RowStore, useStoredRow } from './rowStore';
import { StatusBadge } from './StatusBadge';

/** What a row reports; one object for the list's life, so rows are not drawn again for it. */
export interface RowHandlers {
  select(id: string): void;
  tick(id: string): void;
  activate(id: string): void;
}

export interface DownloadRowProps {
  row: DownloadView;
  selected: boolean;
  ticked: boolean;
  windowClosed: boolean;
  handlers: RowHandlers;
}

// The tick box's own presses never reach the row: ticking neither selects
// nor opens Details. Other keys go on (Escape clears the selection).
const stop = (event: SyntheticEvent) => event.stopPropagation();
const stopEnter = (event: KeyboardEvent) => {
  if (event.key === 'Enter') event.stopPropagation();
};

function Progress({ cell }: { cell: ProgressCell }) {
  switch (cell.kind) {
    case 'bar':
      return (
        <div className="bar">
          <div
            className="bar__track"
            role="progressbar"
            aria-label="Download progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={cell.pct ?? undefined}
          >
            <div
              className="bar__fill"
              data-indeterminate={cell.pct === null ? 'true' : undefined}
              style={cell.pct === null ? undefined : { width: `${cell.pct}%` }}
            />
          </div>
          <span className="bar__pct">{cell.beside}</span>
        </div>
      );
    case 'complete':
      return <span className="dl-row__ok">Complete</span>;
    case 'error':
      return (
        <span className="dl-row__error" title={cell.title}>
          {cell.text}
        </span>
      );
    case 'muted':
      return (
        <span className="dl-muted" title={cell.title}>
          {cell.text}
        </span>
      );
  }
}

/** One download in seven cells. The clock is read at drawing time; no timer runs for a row. */
export function DownloadRow({ row, selected, ticked, windowClosed, handlers }: DownloadRowProps) {
  const now = Date.now();
  const { id } = row;
  const size = sizeCell(row.expectedSize);
  const segments = parallelCount(row);
  const when = whenCell(row, now);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' || event.target !== event.currentTarget) return;
    event.preventDefault();
    handlers.activate(id);
  };

  return (
    <div
      role="row"
      className="dl-row"
      aria-selected={selected}
      data-selected={selected ? 'true' : undefined}
      data-id={id}
      tabIndex={0}
      onClick={() => handlers.select(id)}
      onDoubleClick={() => handlers.activate(id)}
      onKeyDown={onKeyDown}
    >
      <div role="cell" className="dl-cell dl-cell--name" title={nameTitle(row)}>
        <input
          type="checkbox"
          className="dl-row__tick"
          aria-label={`Select ${row.displayName}`}
          checked={ticked}
          onChange={() => handlers.tick(id)}
          onClick={stop}
          onDoubleClick={stop}
          onKeyDown={stopEnter}
        />
        <FileIcon fileName={row.displayName} />
        <span className="dl-row__name" dir="auto" title={row.displayName}>
          {row.displayName}
        </span>
        {showsPriority(row.status) ? <PriorityIndicator priority={row.queuePriority} rank={row.queueRank} /> : null}
      </div>
      <div role="cell" className="dl-cell dl-cell--status">
        <StatusBadge status={row.status} scheduledFull={scheduledFullOf(row, now)} />
      </div>
      <div role="cell" className="dl-cell dl-cell--progress">
        <Progress cell={progressCell(row, now, windowClosed)} />
      </div>
      <div role="cell" className="dl-cell dl-cell--size" title={size.title}>
        {size.text}
      </div>
      <div role="cell" className="dl-cell dl-cell--speed">
        {speedCell(row)}
      </div>
      <div role="cell" className="dl-cell dl-cell--parallel">
        {segments !== null ? (
          <span className="dl-row__segments" title={segmentsTitle(segments)}>
            <span className="dl-row__parallel-icon" aria-hidden="true" />
            <span className="dl-row__parallel-count">{segments}</span>
          </span>
        ) : null}
      </div>
      <div role="cell" className="dl-cell dl-cell--when" title={when.title}>
        {when.text}
      </div>
    </div>
  );
}

export interface StoredRowProps extends Omit<DownloadRowProps, 'row'> {
  id: string;
  store: RowStore;
}

/** A row that reads its own record from the store, so an event for it redraws it alone. */
export const StoredRow = memo(function StoredRow({ id, store, ...rest }: StoredRowProps) {
  const row = useStoredRow(store, id);
  return row === undefined ? null : <DownloadRow row={row} {...rest} />;
});
