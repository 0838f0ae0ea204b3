// What the collect dialog writes about a collected link: its size, its kind,
// its candidacy, why it cannot be added, and its address cut into the parts
// that give way one after another when the row is narrow.
import type { Candidacy, CandidateExclusion, ClassificationSource, PresentationKind } from '@qel/protocol';

export const RENDER_WINDOW = 200;

export const SIZE_PRESETS: readonly { label: string; minBytes: number | null }[] = [
  { label: 'Any size', minBytes: null },
  { label: '100 KB or more', minBytes: 102_400 },
  { label: '1 MB or more', minBytes: 1_048_576 },
  { label: '10 MB or more', minBytes: 10_485_760 },
  { label: '100 MB or more', minBytes: 104_857_600 },
];

export const KIND_CHIP_LABELS: Readonly<Record<PresentationKind, string>> = {
  image: 'Image',
  video: 'Video',
  audio: 'Audio',
  document: 'Document',
  archive: 'Archive',
  program: 'Program',
  unknown: 'Unknown',
};

export function kindHint(provenance: ClassificationSource | null): string {
  switch (provenance) {
    case 'declared':
      return 'The server stated this type';
    case 'inferredFromExtension':
      return 'Guessed from the address; the server was not asked, or did not say';
    case null:
      return 'No type could be established from the server or the address';
  }
}

export const CANDIDACY_TEXT: Readonly<Record<Candidacy, { label: string; hint: string }>> = {
  likelyDownload: { label: 'Likely download', hint: 'The server or the address says this is a file to download' },
  unknown: { label: 'Unknown', hint: 'Nobody asked the server, or the answer said nothing either way' },
  pageNavigation: { label: 'Page', hint: 'The server declared a web page. Listed last, and still selectable' },
};

export function exclusionText(exclusion: CandidateExclusion): string {
  switch (exclusion.reason) {
    case 'unsupportedScheme':
      return `Tavrine doesn't download ${exclusion.scheme}: links.`;
    case 'relativeWithoutBase':
      return 'This link is written as a path. Add a base address to resolve it.';
    case 'missingHost':
      return 'That link names no site.';
    case 'malformed':
      return "That doesn't look like a valid link.";
  }
}

/** Sizes in the decimal-looking units of the size list (KB, MB), counted in 1024s. */
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // Half up, as the other size texts round.
  const shown = value < 10 ? (Math.floor(value * 10 + 0.5) / 10).toFixed(1) : String(Math.floor(value + 0.5));
  return `${shown} ${units[unit]}`;
}

export interface AddressParts {
  path: string;
  stem: string;
  ext: string;
  query: string;
}

/**
 * The address cut at the last "/" before its query and at its first "?";
 * the extension is the name's tail from its last dot, six characters at most
 * with the dot, when the dot does not open the name. Null when there is
 * neither a path nor a query: the text is drawn whole.
 */
export function addressParts(address: string): AddressParts | null {
  const q = address.indexOf('?');
  const beforeQuery = q >= 0 ? address.slice(0, q) : address;
  const query = q >= 0 ? address.slice(q) : '';
  const slash = beforeQuery.lastIndexOf('/');
  const path = slash > 0 ? beforeQuery.slice(0, slash + 1) : '';
  const name = slash > 0 ? beforeQuery.slice(slash + 1) : beforeQuery;
  if (path === '' && query === '') return null;
  const dot = name.lastIndexOf('.');
  const hasExt = dot > 0 && name.length - dot <= 6;
  return { path, stem: hasExt ? name.slice(0, dot) : name, ext: hasExt ? name.slice(dot) : '', query };
}
