import { useMemo, useState } from 'react';
import {
  NO_FILTER,
  isAdmissible,
  matchesFilter,
  orderByCandidacy,
  presentedProvenance,
  selectableIds,
  type CollectedCandidate,
  type CollectionResult,
  type CollectorFilter,
  type KindGroup,
} from '@qel/protocol';
import { Button, VisuallyHidden, joinClasses } from '@qel/ui';
import { messageOf, type CollectSourceInput } from '../ipc';
import {
  CANDIDACY_TEXT,
  KIND_CHIP_LABELS,
  RENDER_WINDOW,
  SIZE_PRESETS,
  addressParts,
  exclusionText,
  formatBytes,
  kindHint,
} from './collectText';
import { Dialog } from './Dialog';

export interface CollectLinksDialogProps {
  /** A collection run is in flight (the download list's `collecting`). */
  busy: boolean;
  collect: (source: CollectSourceInput) => Promise<CollectionResult>;
  onClose: () => void;
  /** The chosen addresses in list order, and the link texts keyed by address. */
  onConfirm: (urls: string[], linkTexts: Map<string, string>) => void;
}

type Mode = CollectSourceInput['mode'];

const GROUPS: readonly { group: KindGroup; label: string }[] = [
  { group: 'all', label: 'All' },
  { group: 'images', label: 'Images' },
  { group: 'media', label: 'Media' },
  { group: 'files', label: 'Files' },
];

/** The address kept readable: its file name and extension give way last. */
function UrlLabel({ address }: { address: string }) {
  const parts = addressParts(address);
  if (parts === null) return <span className="collect__url">{address}</span>;
  return (
    <span className="collect__url">
      <VisuallyHidden>{address}</VisuallyHidden>
      {parts.path !== '' ? (
        <span className="collect__url-path" aria-hidden="true">
          {parts.path}
        </span>
      ) : null}
      <span className="collect__url-name" aria-hidden="true">
        {parts.stem}
      </span>
      {parts.ext !== '' ? (
        <span className="collect__url-ext" aria-hidden="true">
          {parts.ext}
        </span>
      ) : null}
      {parts.query !== '' ? (
        <span className="collect__url-query" aria-hidden="true">
          {parts.query}
        </span>
      ) : null}
    </span>
  );
}

interface CandidateRowProps {
  row: CollectedCandidate;
  selected: boolean;
  toggle: (id: string) => void;
}

function CandidateRow({ row, selected, toggle }: CandidateRowProps) {
  const admissible = isAdmissible(row);
  const shown = row.url ?? row.reference;
  const provenance = presentedProvenance(row);
  const candidacy = CANDIDACY_TEXT[row.candidacy];
  return (
    <li
      className={joinClasses('collect__row', !admissible && 'collect__row--excluded')}
      title={row.text !== null ? `${shown}\n${row.text}` : shown}
    >
      <label className="collect__pick">
        <input type="checkbox" checked={selected} disabled={!admissible} onChange={() => toggle(row.id)} />
        <UrlLabel address={shown} />
      </label>
      <span className="collect__meta">
        <span className="collect__kind" title={kindHint(provenance)}>
          {KIND_CHIP_LABELS[row.kind]}
          {provenance === 'inferredFromExtension' ? ' · by name' : ''}
        </span>
        <span className="collect__size">{row.sizeBytes === null ? 'Unknown size' : formatBytes(row.sizeBytes)}</span>
        <span className={`collect__candidacy collect__candidacy--${row.candidacy}`} title={candidacy.hint}>
          {candidacy.label}
        </span>
      </span>
      {row.exclusion !== null ? <span className="collect__reason">{exclusionText(row.exclusion)}</span> : null}
    </li>
  );
}

/**
 * "Collect links": the native side reads the page or the pasted source and
 * answers rows; the dialog narrows, ticks and hands the addresses to "Add
 * links". Nothing from the document is ever drawn as markup.
 */
export function CollectLinksDialog({ busy, collect, onClose, onConfirm }: CollectLinksDialogProps) {
  const [mode, setMode] = useState<Mode>('pageUrl');
  const [pageAddress, setPageAddress] = useState('');
  const [pageSource, setPageSource] = useState('');
  const [baseAddress, setBaseAddress] = useState('');
  const [result, setResult] = useState<CollectionResult | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [filter, setFilter] = useState<CollectorFilter>(NO_FILTER);
  const [selected, setSelected] = useState<ReadonlySet<string>>(() => new Set());
  const [painted, setPainted] = useState(RENDER_WINDOW);

  const rows = useMemo(() => result?.candidates ?? [], [result]);
  // Grouped before the window is cut, so a likely download far down the
  // document is still among the first rows drawn.
  const visible = useMemo(() => orderByCandidacy(rows.filter((row) => matchesFilter(row, filter))), [rows, filter]);
  const selectable = useMemo(() => selectableIds(rows, filter), [rows, filter]);
  const shown = visible.slice(0, painted);
  // Rows hidden by the filter stay chosen and are handed over.
  const confirmable = orderByCandidacy(rows.filter((row) => selected.has(row.id) && isAdmissible(row)));
  const allSelected = selectable.length > 0 && selectable.every((id) => selected.has(id));
  const undrawn = visible.length - shown.length;

  const run = async () => {
    setFailure(null);
    const source: CollectSourceInput =
      mode === 'pageUrl'
        ? { mode: 'pageUrl', url: pageAddress.trim() }
        : baseAddress.trim() === ''
          ? { mode: 'pastedHtml', html: pageSource }
          : { mode: 'pastedHtml', html: pageSource, baseUrl: baseAddress.trim() };
    try {
      const answer = await collect(source);
      setResult(answer);
      setPainted(RENDER_WINDOW);
      setSelected(new Set());
    } catch (error) {
      setResult(null);
      setFailure(messageOf(error));
    }
  };

  const toggle = (id: string) =>
    setSelected((before) => {
      const next = new Set(before);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const selectAllOrClear = () =>
    setSelected((before) => {
      const next = new Set(before);
      // Clearing takes exactly the rows the filter shows; others stay ticked.
      for (const id of selectable) {
        if (allSelected) next.delete(id);
        else next.add(id);
      }
      return next;
    });

  const confirm = () => {
    if (confirmable.length === 0) return;
    const texts = new Map<string, string>();
    for (const row of confirmable) {
      if (row.url !== null && row.text !== null && row.text.trim() !== '') texts.set(row.url, row.text);
    }
    onConfirm(
      confirmable.map((row) => row.url as string),
      texts,
    );
  };

  const setGroup = (group: KindGroup) => setFilter((f) => ({ ...f, group }));

  return (
    <Dialog title="Collect links" onClose={onClose}>
      <div className="collect">
        <div className="collect__modes" role="group" aria-label="Where to collect from">
          {/* The chosen one is told as well as drawn. */}
          <Button
            variant={mode === 'pageUrl' ? 'primary' : 'ghost'}
            aria-pressed={mode === 'pageUrl'}
            onClick={() => setMode('pageUrl')}
          >
            Page URL
          </Button>
          <Button
            variant={mode === 'pastedHtml' ? 'primary' : 'ghost'}
            aria-pressed={mode === 'pastedHtml'}
            onClick={() => setMode('pastedHtml')}
          >
            Paste HTML
          </Button>
        </div>

        {mode === 'pageUrl' ? (
          <label className="collect__field">
            Address of the page
            <input
              type="url"
              aria-label="Page address"
              placeholder="https://example.com/downloads/"
              spellCheck={false}
              value={pageAddress}
              onChange={(event) => setPageAddress(event.target.value)}
            />
          </label>
        ) : (
          <>
            <label className="collect__field">
              Page source
              <textarea
                rows={6}
                aria-label="Pasted page source"
                spellCheck={false}
                value={pageSource}
                onChange={(event) => setPageSource(event.target.value)}
              />
            </label>
            <label className="collect__field">
              Base address (optional)
              <input
                type="url"
                aria-label="Base address"
                placeholder="https://example.com/files/"
                spellCheck={false}
                value={baseAddress}
                onChange={(event) => setBaseAddress(event.target.value)}
              />
              <small>Needed to resolve links written as paths, like /files/a.zip</small>
            </label>
          </>
        )}

        <div className="collect__actions">
          <Button disabled={busy} onClick={() => void run()}>
            {busy ? 'Looking…' : 'Find links'}
          </Button>
        </div>

        {failure !== null ? (
          <p className="collect__failure" role="alert">
            {failure}
          </p>
        ) : null}

        {result !== null ? (
          <>
            {result.beyondBound ? (
              <p className="collect__bound" role="status">
                This page has more than {rows.length} links — that is where discovery stopped, so there is no exact total
                to give. Narrow the source or collect a smaller section.
              </p>
            ) : null}
            <div className="collect__provenance" role="group" aria-label="What to show">
              {GROUPS.map(({ group, label }) => (
                <Button
                  key={group}
                  variant={filter.group === group ? 'primary' : 'ghost'}
                  aria-pressed={filter.group === group}
                  onClick={() => setGroup(group)}
                >
                  {label}
                </Button>
              ))}
            </div>
            <div className="collect__filters">
              <input
                type="search"
                placeholder="Search these links"
                aria-label="Search these links"
                spellCheck={false}
                value={filter.search}
                onChange={(event) => setFilter((f) => ({ ...f, search: event.target.value }))}
              />
              <select
                aria-label="Smallest size"
                value={String(filter.minBytes ?? '')}
                onChange={(event) =>
                  setFilter((f) => ({ ...f, minBytes: event.target.value === '' ? null : Number(event.target.value) }))
                }
              >
                {SIZE_PRESETS.map((preset) => (
                  <option key={preset.label} value={preset.minBytes === null ? '' : String(preset.minBytes)}>
                    {preset.label}
                  </option>
                ))}
              </select>
              <label className="collect__unknown">
                <input
                  type="checkbox"
                  checked={filter.unknownSize === 'include'}
                  onChange={(event) =>
                    setFilter((f) => ({ ...f, unknownSize: event.target.checked ? 'include' : 'exclude' }))
                  }
                />
                Keep links of unknown size
              </label>
            </div>
            <div className="collect__selectall">
              <Button variant="ghost" disabled={selectable.length === 0} onClick={selectAllOrClear}>
                {allSelected ? 'Clear selection' : `Select all ${selectable.length}`}
              </Button>
            </div>
            {shown.length > 0 ? (
              <ul className="collect__rows">
                {shown.map((row) => (
                  <CandidateRow key={row.id} row={row} selected={selected.has(row.id)} toggle={toggle} />
                ))}
              </ul>
            ) : null}
            {undrawn > 0 ? (
              <div className="collect__more">
                <p className="collect__empty" role="status">
                  Showing {shown.length} of {visible.length}.
                </p>
                <Button variant="ghost" onClick={() => setPainted((n) => n + RENDER_WINDOW)}>
                  Show {Math.min(RENDER_WINDOW, undrawn)} more
                </Button>
                {undrawn > RENDER_WINDOW ? (
                  <Button variant="ghost" onClick={() => setPainted(visible.length)}>
                    Show all {visible.length}
                  </Button>
                ) : null}
              </div>
            ) : null}
            {visible.length === 0 ? <p className="collect__empty">No links match those filters.</p> : null}
          </>
        ) : null}

        <div className="dialog__footer">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={confirmable.length === 0} onClick={confirm}>
            {confirmable.length === 1 ? 'Add 1 link' : `Add ${confirmable.length} links`}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
