import type { Candidacy, ClassificationSource, CollectedCandidate, PresentationKind } from './schemas.js';
import { lowerText, trimText } from './text.js';

export type KindGroup = 'all' | 'images' | 'media' | 'files';
export type UnknownSizePolicy = 'include' | 'exclude';

export interface CollectorFilter {
  group: KindGroup;
  search: string;
  minBytes: number | null;
  maxBytes: number | null;
  unknownSize: UnknownSizePolicy;
}

export const NO_FILTER: Readonly<CollectorFilter> = Object.freeze({
  group: 'all',
  search: '',
  minBytes: null,
  maxBytes: null,
  unknownSize: 'include',
});

export const CANDIDACY_ORDER: readonly Candidacy[] = ['likelyDownload', 'unknown', 'pageNavigation'];

/** A stable partition by candidacy; inside a group the native (document) order is kept. */
export function orderByCandidacy<T extends Pick<CollectedCandidate, 'candidacy'>>(rows: readonly T[]): T[] {
  const groups = new Map<Candidacy, T[]>(CANDIDACY_ORDER.map((c) => [c, []]));
  for (const row of rows) {
    const group = groups.get(row.candidacy);
    if (group === undefined) throw new Error(`unknown candidacy: ${String(row.candidacy)}`);
    group.push(row);
  }
  return CANDIDACY_ORDER.flatMap((c) => groups.get(c) ?? []);
}

export function isAdmissible(row: Pick<CollectedCandidate, 'url' | 'exclusion'>): boolean {
  return row.url !== null && row.exclusion === null;
}

export function inKindGroup(kind: PresentationKind, group: KindGroup): boolean {
  switch (group) {
    case 'all':
      return true;
    case 'images':
      return kind === 'image';
    case 'media':
      return kind === 'video' || kind === 'audio';
    case 'files':
      return kind !== 'image' && kind !== 'video' && kind !== 'audio';
  }
}

export function presentedProvenance(row: Pick<CollectedCandidate, 'kind' | 'classifiedBy'>): ClassificationSource | null {
  return row.kind === 'unknown' ? null : row.classifiedBy;
}

export function matchesFilter(row: CollectedCandidate, filter: CollectorFilter): boolean {
  if (!inKindGroup(row.kind, filter.group)) return false;
  const needle = lowerText(trimText(filter.search));
  if (needle !== '') {
    const haystack = lowerText(`${row.url ?? row.reference} ${row.text ?? ''}`);
    if (!haystack.includes(needle)) return false;
  }
  if (row.sizeBytes === null) return filter.unknownSize === 'include';
  if (filter.minBytes !== null && row.sizeBytes < filter.minBytes) return false;
  if (filter.maxBytes !== null && row.sizeBytes > filter.maxBytes) return false;
  return true;
}

/** What a select-all takes: admissible rows that pass the filter, in the order given. */
export function selectableIds(rows: readonly CollectedCandidate[], filter: CollectorFilter): string[] {
  return rows.filter((row) => isAdmissible(row) && matchesFilter(row, filter)).map((row) => row.id);
}
