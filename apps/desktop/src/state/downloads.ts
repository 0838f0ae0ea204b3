// The interface's one download list. Membership and order always come from
// the native side's snapshots; live "download:update" events are merged into
// the rows; nothing is shown that the native side did not answer or announce.
//
// The hard part is the race between snapshots and events: registration is
// asynchronous, a snapshot can be older than an event that arrives while it
// is read, and an event can name a row the list does not hold yet. Updates
// that may be contradicted are kept in a bounded buffer and laid over the
// record they belong to when it arrives.
import {
  matchesKind,
  matchesStatus,
  normalizeExtension,
  trimText,
  type BatchIntakeOutcome,
  type CollectionResult,
  type DownloadDto,
  type DownloadProgress,
  type DownloadStatus,
  type KindFilter,
  type OutboundCandidate,
  type RenamePreview,
  type SegmentationMode,
  type StatusFilter,
  type TextImport,
  type VerifyReport,
} from '@qel/protocol';
import type { AdmissionIntent, CollectSourceInput, DownloadClient } from '../ipc/client.js';
import { messageOf } from '../ipc/errors.js';
import { Observable } from './holder.js';

/** At most this many updates wait for their row. */
export const MAX_PENDING_UPDATES = 256;

/**
 * A silent round asked for while a read was running waits this long, and at
 * least as long as that read took, before it reads again: under a stream of
 * events the list is then read at most about half of the time, not back to
 * back. Events still reach their rows at once meanwhile.
 */
export const MIN_REREAD_GAP_MS = 100;

/** One row: the stored record plus the live values of the latest event. */
export interface DownloadView extends DownloadDto {
  speedBps: number | null;
  etaSeconds: number | null;
  segmentationMode: SegmentationMode;
  activeSegmentCount: number;
  adaptiveTarget: number | null;
}

export type LoadState = 'loading' | 'ready' | 'error';
export type LiveUpdates = 'connecting' | 'live' | 'unavailable';

export interface DownloadsOperations {
  /** Loud reload: "loading", then a snapshot from scratch. */
  refresh(): Promise<void>;
  /** Silent re-read: the rows stay on screen; failures are ignored. */
  syncFromBackend(): Promise<void>;
  /** Completes with whether a download was created. */
  addUrl(url: string): Promise<boolean>;
  /** False also when the person closed the folder picker. */
  addUrlWithFolder(url: string): Promise<boolean>;
  addUrls(
    candidates: readonly OutboundCandidate[],
    renameMask: string | null,
    intent: AdmissionIntent,
  ): Promise<BatchIntakeOutcome[]>;
  /** Admits without starting, then schedules every admitted row at `at` in one call. */
  addUrlsScheduled(
    candidates: readonly OutboundCandidate[],
    renameMask: string | null,
    at: number,
  ): Promise<BatchIntakeOutcome[]>;
  verifyIntake(candidates: readonly OutboundCandidate[], renameMask: string | null): Promise<VerifyReport>;
  previewRename(mask: string, candidates: readonly OutboundCandidate[]): Promise<RenamePreview>;
  importUrlList(): Promise<TextImport | null>;
  collectLinks(source: CollectSourceInput): Promise<CollectionResult>;
  startDownload(id: string): Promise<void>;
  scheduleDownload(id: string, at: number): Promise<void>;
  startScheduledNow(id: string): Promise<void>;
  retry(id: string): Promise<void>;
  resume(id: string): Promise<void>;
  pause(id: string): Promise<void>;
  cancel(id: string): Promise<void>;
  pauseAll(): Promise<void>;
  resumeQueue(): Promise<void>;
  remove(id: string): Promise<void>;
  /** All or none; completes with how many were removed. */
  removeMany(ids: readonly string[]): Promise<number>;
  openFile(id: string): void;
  openFolder(id: string): void;
  setQuery(query: string): void;
  setFilter(filter: StatusFilter): void;
  setKindFilter(filter: KindFilter): void;
  clearFilters(): void;
  clearAddError(): void;
}

export interface DownloadsData {
  /** Every row, unfiltered, in list order. */
  downloads: readonly DownloadView[];
  /** The rows that pass the search and both filters. */
  visible: readonly DownloadView[];
  loadState: LoadState;
  loadError: string | null;
  liveUpdates: LiveUpdates;
  adding: boolean;
  addError: string | null;
  collecting: boolean;
  query: string;
  filter: StatusFilter;
  kindFilter: KindFilter;
  filtersActive: boolean;
  anyDownloading: boolean;
  schedulerRunning: boolean;
  /** Identifiers with a row command in flight. */
  pending: ReadonlySet<string>;
}

export type DownloadsState = DownloadsData & DownloadsOperations;

export function viewOf(record: DownloadDto): DownloadView {
  return {
    ...record,
    speedBps: null,
    etaSeconds: null,
    segmentationMode: 'none',
    activeSegmentCount: 0,
    adaptiveTarget: null,
  };
}

/**
 * Each event carries the whole live truth; a display name only when it
 * changed. Events carry no time of change: `changedAt`, when given, stands in
 * for the stored one, which the row's time column shows.
 */
/** An update that names nothing keeps the name an earlier one gave. */
function withNameOf(update: DownloadProgress, previous: DownloadProgress | undefined): DownloadProgress {
  return update.displayName === null && previous !== undefined ? { ...update, displayName: previous.displayName } : update;
}

// A "pausing" update carries the count stored before the pause, which lags
// the live one a moving row shows: the bar does not go back meanwhile. The
// pause's own update brings the stored truth.
function shownBytes(row: DownloadView, update: DownloadProgress): number {
  const moving = row.status === 'downloading' || row.status === 'pausing';
  return update.status === 'pausing' && moving ? Math.max(row.downloadedBytes, update.downloadedBytes) : update.downloadedBytes;
}

export function applyUpdate(row: DownloadView, update: DownloadProgress, changedAt?: number): DownloadView {
  return {
    ...row,
    updatedAt: changedAt ?? row.updatedAt,
    status: update.status,
    downloadedBytes: shownBytes(row, update),
    expectedSize: update.expectedSize,
    lastError: update.lastError,
    speedBps: update.speedBps,
    etaSeconds: update.etaSeconds,
    segmentationMode: update.segmentationMode,
    activeSegmentCount: update.activeSegmentCount,
    adaptiveTarget: update.adaptiveTarget,
    displayName: update.displayName ?? row.displayName,
  };
}

// Entering or leaving these renumbers the rows queued behind.
const holdsQueuePlace = (status: DownloadStatus): boolean => status === 'queued' || status === 'held';

// These rows show the retry record (and a failed one its recovery answer),
// which only the list carries: an event says the status changed, not how.
const showsRetryRecord = (status: DownloadStatus): boolean =>
  status === 'retry_wait' || status === 'failed' || status === 'interrupted';

// The native side's kind verdict follows the name's extension, and only the
// list carries it: a name that took another extension (a server's own name
// for "get?id=5") would otherwise stay under its old kind filter.
const changesKind = (row: DownloadView, update: DownloadProgress): boolean =>
  update.displayName !== null && normalizeExtension(update.displayName) !== normalizeExtension(row.displayName);

// Field by field, one level into the nested records (retry, recovery);
// anything nested deeper counts as changed.
function sameFields(a: object, b: object): boolean {
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) return false;
  return keys.every((key) => {
    const x = left[key];
    const y = right[key];
    if (x === y) return true;
    if (!Object.hasOwn(right, key) || !isFlatRecord(x) || !isFlatRecord(y)) return false;
    return sameFlat(x, y);
  });
}

const isFlatRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function sameFlat(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((key) => Object.hasOwn(b, key) && a[key] === b[key]);
}

function isVisible(row: DownloadView, term: string, filter: StatusFilter, kind: KindFilter): boolean {
  if (!matchesStatus(row.status, filter)) return false;
  if (!matchesKind(row.presentationKind, kind)) return false;
  if (term === '') return true;
  return (
    trimText(row.displayName).toLowerCase().includes(term) || trimText(row.host).toLowerCase().includes(term)
  );
}

/** Local membership changes made while one snapshot round was being read. */
interface RoundChanges {
  inserted: Set<string>;
  removed: Set<string>;
}

/** One attachment of the holder to its view; a detached one applies nothing. */
interface Session {
  alive: boolean;
  inFlight: boolean;
  dirty: boolean;
  round: RoundChanges | null;
  // A loud reload joined the run: its round does not wait.
  urgent: boolean;
  // Ends the wait before a follow-up round early.
  wake: (() => void) | null;
}

type SnapshotRun = 'done' | 'joined' | 'dropped';

export class DownloadList extends Observable<DownloadsState> {
  readonly #client: DownloadClient;
  #rows: readonly DownloadView[] = [];
  // Insertion order is age: replacing an identifier's entry keeps its place.
  readonly #buffer = new Map<string, DownloadProgress>();
  // While a command whose answer replaces rows is in flight, the last event
  // of each row, numbered: the answer was read before the events that
  // overtook it, so they are laid over it.
  #answersInFlight = 0;
  #eventCount = 0;
  readonly #sinceAsked = new Map<string, { n: number; update: DownloadProgress }>();
  #session: Session | null = null;
  #settingsRead: Promise<boolean | null> | null = null;
  // Synchronous copies read by the event handler and the command guard.
  #adding = 0;
  #collecting = 0;
  readonly #pending = new Map<string, number>();
  #data: DownloadsData = {
    downloads: [],
    visible: [],
    loadState: 'loading',
    loadError: null,
    liveUpdates: 'connecting',
    adding: false,
    addError: null,
    collecting: false,
    query: '',
    filter: 'all',
    kindFilter: 'all',
    filtersActive: false,
    anyDownloading: false,
    schedulerRunning: true,
    pending: new Set(),
  };
  #visibleFor: { rows: readonly DownloadView[]; term: string; filter: StatusFilter; kind: KindFilter } | null = null;
  readonly #operations: DownloadsOperations = {
    refresh: () => this.#refresh(),
    syncFromBackend: () => this.#syncFromBackend(),
    addUrl: (url) => this.#addOne(() => this.#client.createQueued(url)),
    addUrlWithFolder: (url) => this.#addOne(() => this.#client.createQueuedWithFolder(url)),
    addUrls: (candidates, renameMask, intent) => this.#addUrls(candidates, renameMask, intent),
    addUrlsScheduled: (candidates, renameMask, at) => this.#addUrlsScheduled(candidates, renameMask, at),
    verifyIntake: (candidates, renameMask) => this.#client.verifyIntake(candidates, renameMask),
    previewRename: (mask, candidates) => this.#client.previewRename(mask, candidates),
    importUrlList: () => this.#client.importUrlList(),
    collectLinks: (source) => this.#collectLinks(source),
    startDownload: (id) => this.#answered(async () => [await this.#client.startDownload(id)]),
    scheduleDownload: (id, at) => this.#answered(async () => [await this.#client.scheduleDownload(id, at)]),
    startScheduledNow: (id) => this.#answered(async () => [await this.#client.startScheduledNow(id)]),
    retry: (id) => this.#rowCommand(id, () => this.#answered(async () => [await this.#client.retryDownload(id)])),
    resume: (id) => this.#rowCommand(id, () => this.#answered(async () => [await this.#client.resumeDownload(id)])),
    // The row follows the native side's events, never the mere request.
    pause: (id) => this.#rowCommand(id, () => this.#client.pauseDownload(id)),
    cancel: (id) => this.#rowCommand(id, () => this.#client.cancelDownload(id)),
    pauseAll: () => this.#pauseAll(),
    resumeQueue: () => this.#resumeQueue(),
    remove: (id) => this.#remove(id),
    removeMany: (ids) => this.#removeMany(ids),
    openFile: (id) => {
      this.#client.openFile(id).catch(() => undefined);
    },
    openFolder: (id) => {
      this.#client.openFolder(id).catch(() => undefined);
    },
    setQuery: (query) => this.#update({ query }),
    setFilter: (filter) => this.#update({ filter }),
    setKindFilter: (kindFilter) => this.#update({ kindFilter }),
    clearFilters: () => this.#update({ query: '', filter: 'all', kindFilter: 'all' }),
    clearAddError: () => this.#update({ addError: null }),
  };

  constructor(client: DownloadClient) {
    super(null as unknown as DownloadsState);
    this.#client = client;
    this.#publishData();
  }

  /**
   * Subscribes, waits until the listener really exists, and only then reads
   * the first snapshot: every change the native side announces is then
   * either in the snapshot or arrives as an event. Returns the detach.
   */
  attach(): () => void {
    const session: Session = { alive: true, inFlight: false, dirty: false, round: null, urgent: false, wake: null };
    this.#session = session;
    this.#update({ liveUpdates: 'connecting' });
    const subscription = this.#client.onDownloadUpdate(
      (update) => this.#merge(session, update),
      () => {
        // Nothing was applied, but the list is no longer known to be current.
        if (session.alive) this.#update({ liveUpdates: 'unavailable' });
      },
    );
    void (async () => {
      let registered = false;
      try {
        registered = await subscription.registered;
      } catch {
        registered = false;
      }
      if (!session.alive) return;
      this.#update({ liveUpdates: registered ? 'live' : 'unavailable' });
      void this.#refresh();
    })();
    // A pause-all that outlived a restart shows as a paused queue.
    this.#settingsRead ??= this.#client.getSettings().then(
      (settings) => settings.schedulerRunning,
      () => null,
    );
    void this.#settingsRead.then((running) => {
      if (running !== null && session.alive) this.#update({ schedulerRunning: running });
    });
    return () => {
      session.alive = false;
      session.wake?.();
      subscription();
      if (this.#session === session) this.#session = null;
    };
  }

  // State

  #update(change: Partial<DownloadsData>): void {
    this.#data = { ...this.#data, ...change };
    this.#publishData();
  }

  #setRows(rows: readonly DownloadView[], change: Partial<DownloadsData> = {}): void {
    this.#rows = rows;
    this.#data = {
      ...this.#data,
      ...change,
      downloads: rows,
      anyDownloading: rows.some((row) => row.status === 'downloading'),
    };
    this.#publishData();
  }

  #publishData(): void {
    const data = this.#data;
    const term = trimText(data.query).toLowerCase();
    const seen = this.#visibleFor;
    let visible = data.visible;
    if (
      seen === null ||
      seen.rows !== data.downloads ||
      seen.term !== term ||
      seen.filter !== data.filter ||
      seen.kind !== data.kindFilter
    ) {
      visible =
        term === '' && data.filter === 'all' && data.kindFilter === 'all'
          ? data.downloads
          : data.downloads.filter((row) => isVisible(row, term, data.filter, data.kindFilter));
      this.#visibleFor = { rows: data.downloads, term, filter: data.filter, kind: data.kindFilter };
    }
    this.#data = {
      ...data,
      visible,
      filtersActive: data.filter !== 'all' || data.kindFilter !== 'all' || term !== '',
      adding: this.#adding > 0,
      collecting: this.#collecting > 0,
    };
    this.publish({ ...this.#data, ...this.#operations });
  }

  // Snapshots

  #snapshot(loud: boolean, onFirstRead?: () => void): Promise<SnapshotRun> {
    const session = this.#session;
    if (session === null || !session.alive) return Promise.resolve('dropped');
    // A loud reload starts over from stored truth, which already carries any
    // reserved name; a silent one must keep the update that asked for it.
    if (loud) this.#buffer.clear();
    if (session.inFlight) {
      session.dirty = true;
      if (loud) {
        session.urgent = true;
        session.wake?.();
      }
      return Promise.resolve('joined');
    }
    return this.#run(session, onFirstRead);
  }

  async #run(session: Session, onFirstRead?: () => void): Promise<SnapshotRun> {
    session.inFlight = true;
    try {
      let readMs = 0;
      for (let first = true; first || session.dirty; first = false) {
        // Still in flight while waiting: events meanwhile are buffered and
        // requests join the round that follows.
        if (!first && !session.urgent) {
          await this.#wait(session, Math.max(readMs, MIN_REREAD_GAP_MS));
          if (!session.alive) return 'dropped';
        }
        session.urgent = false;
        session.dirty = false;
        const round: RoundChanges = { inserted: new Set(), removed: new Set() };
        session.round = round;
        const began = performance.now();
        const records = await this.#client.list();
        readMs = performance.now() - began;
        if (!session.alive) return 'dropped';
        this.#adopt(records, round);
        session.round = null;
        if (first) onFirstRead?.();
      }
      return 'done';
    } finally {
      session.inFlight = false;
      session.round = null;
    }
  }

  #wait(session: Session, ms: number): Promise<void> {
    return new Promise((resolve) => {
      const done = (): void => {
        clearTimeout(timer);
        if (session.wake === done) session.wake = null;
        resolve();
      };
      const timer = setTimeout(done, ms);
      session.wake = done;
    });
  }

  #adopt(records: readonly DownloadDto[], round: RoundChanges): void {
    // A row that reads the same keeps its object, so its view is not drawn again.
    const current = new Map(this.#rows.map((row) => [row.id, row]));
    const rows: DownloadView[] = [];
    const carried = new Set<string>();
    for (const record of records) {
      // Removed here after the read began: the native side has confirmed it.
      if (round.removed.has(record.id)) continue;
      carried.add(record.id);
      const buffered = this.#buffer.get(record.id);
      let row = viewOf(record);
      if (buffered !== undefined) {
        this.#buffer.delete(record.id);
        row = applyUpdate(row, buffered);
      }
      const before = current.get(record.id);
      rows.push(before !== undefined && sameFields(before, row) ? before : row);
    }
    // A row created here after the read began may be missing from it: keep it
    // at the front rather than lose it (no event follows a creation). Its
    // live updates are already on the row.
    const kept = this.#rows.filter((row) => round.inserted.has(row.id) && !carried.has(row.id));
    for (const row of kept) this.#buffer.delete(row.id);
    const next = kept.length === 0 ? rows : [...kept, ...rows];
    // Nothing changed: nothing to publish.
    if (next.length === this.#rows.length && next.every((row, i) => row === this.#rows[i])) return;
    this.#setRows(next);
  }

  async #refresh(): Promise<void> {
    this.#update({ loadState: 'loading', loadError: null });
    try {
      const ready = () => this.#update({ loadState: 'ready' });
      // Ready once its own round is read: a follow-up round waits first. A
      // joined reload is ready at once; its data comes with the extra round.
      const run = await this.#snapshot(true, ready);
      if (run === 'joined') ready();
    } catch (failure) {
      this.#update({ loadState: 'error', loadError: messageOf(failure) });
    }
  }

  async #syncFromBackend(): Promise<void> {
    try {
      await this.#snapshot(false);
    } catch {
      // The rows stay; a later event asks again.
    }
  }

  // Events

  #bufferPut(update: DownloadProgress): void {
    const previous = this.#buffer.get(update.id);
    const entry = withNameOf(update, previous);
    this.#buffer.set(update.id, entry);
    while (this.#buffer.size > MAX_PENDING_UPDATES) {
      const oldest = this.#buffer.keys().next();
      if (oldest.done === true) break;
      this.#buffer.delete(oldest.value);
    }
  }

  #merge(session: Session, update: DownloadProgress): void {
    if (!session.alive) return;
    if (this.#answersInFlight > 0) {
      this.#eventCount += 1;
      const previous = this.#sinceAsked.get(update.id)?.update;
      const entry = withNameOf(update, previous);
      this.#sinceAsked.set(update.id, { n: this.#eventCount, update: entry });
    }
    // Both flags are read now, not when the change is applied.
    const addInFlight = this.#adding > 0;
    const snapshotInFlight = session.inFlight;
    // The snapshot being read may contradict this update.
    if (snapshotInFlight) this.#bufferPut(update);
    const index = this.#rows.findIndex((row) => row.id === update.id);
    if (index >= 0) {
      const before = this.#rows[index] as DownloadView;
      const rows = [...this.#rows];
      // A status change is stored just before it is announced: its arrival is
      // its time, close enough for a time shown to the minute.
      rows[index] = applyUpdate(before, update, before.status !== update.status ? Date.now() : undefined);
      this.#setRows(rows);
      const entersRetryRecord = before.status !== update.status && showsRetryRecord(update.status);
      if (holdsQueuePlace(before.status) !== holdsQueuePlace(update.status) || entersRetryRecord || changesKind(before, update)) {
        void this.#syncFromBackend();
      }
      return;
    }
    // No row is made up from an event: it lacks the host and the address.
    if (!snapshotInFlight) this.#bufferPut(update);
    // While an add is in flight its answer is about to insert the row; a
    // re-read would only race it.
    if (!addInFlight) void this.#syncFromBackend();
  }

  // Rows

  /** The created rows go to the front, each with the update that overtook it. */
  #insertCreated(records: readonly DownloadDto[]): void {
    if (records.length === 0) return;
    const ids = new Set(records.map((record) => record.id));
    const front = records.map((record) => {
      const buffered = this.#buffer.get(record.id);
      if (buffered === undefined) return viewOf(record);
      this.#buffer.delete(record.id);
      return applyUpdate(viewOf(record), buffered);
    });
    const round = this.#session?.round;
    if (round != null) for (const id of ids) round.inserted.add(id);
    this.#setRows([...front, ...this.#rows.filter((row) => !ids.has(row.id))]);
  }

  /**
   * Runs a command whose answer replaces its rows; events that came for
   * them while it ran are laid over the answer, which may be older.
   */
  async #answered(call: () => Promise<readonly DownloadDto[]>): Promise<void> {
    const asked = this.#eventCount;
    this.#answersInFlight += 1;
    try {
      this.#replace(await call(), asked);
    } finally {
      this.#answersInFlight -= 1;
      if (this.#answersInFlight === 0) this.#sinceAsked.clear();
    }
  }

  /** The answered records replace their rows in place (live values reset). */
  #replace(records: readonly DownloadDto[], asked?: number): void {
    if (records.length === 0) return;
    const rows = [...this.#rows];
    for (const record of records) {
      const index = rows.findIndex((row) => row.id === record.id);
      const later = asked === undefined ? undefined : this.#sinceAsked.get(record.id);
      const view = later !== undefined && later.n > asked! ? applyUpdate(viewOf(record), later.update) : viewOf(record);
      if (index >= 0) rows[index] = view;
      else rows.push(view);
    }
    this.#setRows(rows);
  }

  #drop(ids: ReadonlySet<string>): void {
    for (const id of ids) this.#buffer.delete(id);
    const round = this.#session?.round;
    if (round != null) for (const id of ids) round.removed.add(id);
    this.#setRows(this.#rows.filter((row) => !ids.has(row.id)));
  }

  #setRowError(id: string, message: string): void {
    const index = this.#rows.findIndex((row) => row.id === id);
    if (index < 0) return;
    const rows = [...this.#rows];
    rows[index] = { ...(rows[index] as DownloadView), lastError: message };
    this.#setRows(rows);
  }

  #markPending(id: string, delta: 1 | -1): void {
    const count = (this.#pending.get(id) ?? 0) + delta;
    if (count > 0) this.#pending.set(id, count);
    else this.#pending.delete(id);
    this.#update({ pending: new Set(this.#pending.keys()) });
  }

  // Operations

  async #adds<T>(work: () => Promise<T>): Promise<T> {
    this.#adding += 1;
    this.#update({ addError: null });
    try {
      return await work();
    } finally {
      this.#adding -= 1;
      this.#publishData();
    }
  }

  #addOne(create: () => Promise<DownloadDto | null>): Promise<boolean> {
    return this.#adds(async () => {
      try {
        const record = await create();
        if (record === null) return false;
        this.#insertCreated([record]);
        return true;
      } catch (failure) {
        this.#update({ addError: messageOf(failure) });
        return false;
      }
    });
  }

  async #admit(
    candidates: readonly OutboundCandidate[],
    renameMask: string | null,
    intent: AdmissionIntent,
  ): Promise<BatchIntakeOutcome[]> {
    let outcomes: BatchIntakeOutcome[];
    try {
      outcomes = await this.#client.createQueuedBatch(candidates, renameMask, intent);
    } catch (failure) {
      // The call failed as a whole: nothing was admitted.
      this.#update({ addError: messageOf(failure) });
      return [];
    }
    // The first link listed ends on top. No re-read: a snapshot would
    // reorder rows created in the same millisecond by their identifiers.
    const accepted: DownloadDto[] = [];
    for (const outcome of outcomes) if (outcome.outcome === 'accepted') accepted.push(outcome.download);
    this.#insertCreated(accepted);
    return outcomes;
  }

  #addUrls(
    candidates: readonly OutboundCandidate[],
    renameMask: string | null,
    intent: AdmissionIntent,
  ): Promise<BatchIntakeOutcome[]> {
    if (candidates.length === 0) return Promise.resolve([]);
    return this.#adds(() => this.#admit(candidates, renameMask, intent));
  }

  #addUrlsScheduled(
    candidates: readonly OutboundCandidate[],
    renameMask: string | null,
    at: number,
  ): Promise<BatchIntakeOutcome[]> {
    if (candidates.length === 0) return Promise.resolve([]);
    return this.#adds(async () => {
      // Held rows first, so no scheduler starts one before its schedule is set.
      const outcomes = await this.#admit(candidates, renameMask, 'addOnly');
      const admitted = outcomes.flatMap((outcome) => (outcome.outcome === 'accepted' ? [outcome.download.id] : []));
      if (admitted.length === 0) return outcomes;
      // A refusal reaches the caller; the admitted rows stay held.
      await this.#answered(() => this.#client.scheduleDownloads(admitted, at));
      return outcomes;
    });
  }

  async #collectLinks(source: CollectSourceInput): Promise<CollectionResult> {
    this.#collecting += 1;
    this.#publishData();
    try {
      return await this.#client.collectLinks(source);
    } finally {
      this.#collecting -= 1;
      this.#publishData();
    }
  }

  async #rowCommand(id: string, run: () => Promise<void>): Promise<void> {
    if (this.#pending.has(id)) return;
    this.#markPending(id, 1);
    try {
      await run();
    } catch (failure) {
      this.#setRowError(id, messageOf(failure));
    } finally {
      this.#markPending(id, -1);
    }
  }

  async #pauseAll(): Promise<void> {
    try {
      await this.#client.pauseAll();
    } catch {
      return;
    }
    this.#update({ schedulerRunning: false });
  }

  async #resumeQueue(): Promise<void> {
    try {
      await this.#answered(() => this.#client.resumeQueue());
    } catch {
      return;
    }
    this.#update({ schedulerRunning: true });
  }

  async #remove(id: string): Promise<void> {
    // No early return: every call sends its own removal and reports its own outcome.
    this.#markPending(id, 1);
    try {
      await this.#client.removeDownload(id);
      this.#drop(new Set([id]));
    } finally {
      this.#markPending(id, -1);
    }
  }

  async #removeMany(ids: readonly string[]): Promise<number> {
    const removed = await this.#client.removeMany(ids);
    this.#drop(new Set(ids));
    void this.#syncFromBackend();
    return removed;
  }
}
