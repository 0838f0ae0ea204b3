import { describe, expect, it } from 'vitest';
import {
  NO_FILTER,
  inKindGroup,
  isAdmissible,
  matchesFilter,
  orderByCandidacy,
  presentedProvenance,
  selectableIds,
  type CollectedCandidate,
  type CollectorFilter,
  type PresentationKind,
} from '../src/index.js';

const MiB = 1024 * 1024;

function row(id: string, over: Partial<CollectedCandidate> = {}): CollectedCandidate {
  return {
    id,
    url: `https://example.com/${id}`,
    reference: id,
    text: null,
    provenance: 'link',
    sizeBytes: 1000,
    kind: 'archive',
    classifiedBy: 'declared',
    candidacy: 'likelyDownload',
    exclusion: null,
    ...over,
  };
}

const filter = (over: Partial<CollectorFilter>): CollectorFilter => ({ ...NO_FILTER, ...over });

describe('orderByCandidacy', () => {
  it.each([
    [['pageNavigation', 'likelyDownload', 'unknown', 'likelyDownload'], ['1', '3', '2', '0']],
    [['unknown', 'unknown', 'pageNavigation'], ['0', '1', '2']],
    [['pageNavigation', 'pageNavigation', 'likelyDownload'], ['2', '0', '1']],
    [[], []],
  ] as const)('%j ranks rows %j', (candidacies, ids) => {
    const rows = candidacies.map((candidacy, i) => row(String(i), { candidacy }));
    expect(orderByCandidacy(rows).map((r) => r.id)).toEqual(ids);
  });

  it('never applies a secondary key', () => {
    const rows = [row('big', { sizeBytes: 9e9 }), row('a-small', { sizeBytes: 1 }), row('none', { sizeBytes: null })];
    expect(orderByCandidacy(rows).map((r) => r.id)).toEqual(['big', 'a-small', 'none']);
  });

  it('fails on a candidacy outside the three', () => {
    expect(() => orderByCandidacy([{ candidacy: 'maybe' as never }])).toThrow('unknown candidacy: maybe');
  });
});

describe('kind groups and provenance', () => {
  const table: [PresentationKind, string[]][] = [
    ['image', ['all', 'images']],
    ['video', ['all', 'media']],
    ['audio', ['all', 'media']],
    ['document', ['all', 'files']],
    ['archive', ['all', 'files']],
    ['program', ['all', 'files']],
    ['unknown', ['all', 'files']],
  ];
  it.each(table)('%s belongs to %j', (kind, groups) => {
    for (const group of ['all', 'images', 'media', 'files'] as const) {
      expect(inKindGroup(kind, group), group).toBe(groups.includes(group));
    }
  });

  it('shows no classification source for an unknown kind', () => {
    expect(presentedProvenance(row('a', { kind: 'unknown', classifiedBy: 'declared' }))).toBeNull();
    expect(presentedProvenance(row('a', { kind: 'image', classifiedBy: 'inferredFromExtension' }))).toBe(
      'inferredFromExtension',
    );
  });

  it('admits only rows with an address and no exclusion', () => {
    expect(isAdmissible(row('a'))).toBe(true);
    expect(isAdmissible(row('a', { url: null, exclusion: { reason: 'malformed' } }))).toBe(false);
    expect(isAdmissible(row('a', { exclusion: { reason: 'missingHost' } }))).toBe(false);
    expect(isAdmissible(row('a', { url: null }))).toBe(false);
  });
});

describe('matchesFilter', () => {
  it.each<[string, CollectedCandidate, Partial<CollectorFilter>, boolean]>([
    ['no filter', row('a'), {}, true],
    ['other group', row('a', { kind: 'image' }), { group: 'files' }, false],
    ['unknown kind under files', row('a', { kind: 'unknown' }), { group: 'files' }, true],
    ['unknown size, exclude, no bounds', row('a', { sizeBytes: null }), { unknownSize: 'exclude' }, false],
    ['unknown size, include, min 1 MiB', row('a', { sizeBytes: null }), { minBytes: MiB }, true],
    ['exactly minBytes', row('a', { sizeBytes: MiB }), { minBytes: MiB, maxBytes: 2 * MiB }, true],
    ['exactly maxBytes', row('a', { sizeBytes: 2 * MiB }), { minBytes: MiB, maxBytes: 2 * MiB }, true],
    ['below minBytes', row('a', { sizeBytes: MiB - 1 }), { minBytes: MiB }, false],
    ['above maxBytes', row('a', { sizeBytes: 2 * MiB + 1 }), { maxBytes: 2 * MiB }, false],
    ['zero bytes is a known size', row('a', { sizeBytes: 0 }), { unknownSize: 'exclude', maxBytes: 0 }, true],
    ['search in capitals', row('a', { url: 'https://example.com/pack.zip' }), { search: '  ZIP ' }, true],
    ['search misses', row('a', { url: 'https://example.com/pack.tar' }), { search: 'zip' }, false],
    ['search in the link text', row('a', { text: 'Download ÉTÉ' }), { search: 'été' }, true],
    ['search by reference without address', row('a', { url: null, reference: 'weird:thing' }), { search: 'WEIRD' }, true],
    ['blank search', row('a'), { search: ' \u00a0 ' }, true],
  ])('%s', (_, r, f, expected) => {
    expect(matchesFilter(r, filter(f))).toBe(expected);
  });
});

describe('selectableIds', () => {
  const rows = [
    row('img', { kind: 'image' }),
    row('img-excluded', { kind: 'image', url: null, exclusion: { reason: 'relativeWithoutBase' } }),
    row('img-unknown-size', { kind: 'image', sizeBytes: null }),
    row('doc', { kind: 'document' }),
    row('clip', { kind: 'video' }),
    row('img-scheme', { kind: 'image', exclusion: { reason: 'unsupportedScheme', scheme: 'data' } }),
  ];

  it.each<[Partial<CollectorFilter>, string[]]>([
    [{}, ['img', 'img-unknown-size', 'doc', 'clip']],
    [{ group: 'images' }, ['img', 'img-unknown-size']],
    [{ group: 'images', unknownSize: 'exclude' }, ['img']],
    [{ group: 'media' }, ['clip']],
    [{ search: 'doc' }, ['doc']],
  ])('%j selects %j', (f, ids) => {
    expect(selectableIds(rows, filter(f))).toEqual(ids);
  });
});
