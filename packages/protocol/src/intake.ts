import { trimText } from './text.js';
import { validateUrlInput, type UrlValidation } from './url.js';

export const MAX_INTAKE_CANDIDATES = 200;

export interface IntakeCandidateInput {
  url: string;
  /** The link's own text; absent when the flow has none. */
  text?: string | null;
}

export interface IntakeCandidate {
  /** The trimmed address; unique within one parse. */
  id: string;
  url: string;
  validation: UrlValidation;
  text: string | null;
}

export interface IntakeParse {
  candidates: IntakeCandidate[];
  validCount: number;
  invalidCount: number;
  duplicateCount: number;
  distinctCount: number;
  overBound: boolean;
}

/** One link of a batch as it is sent to the native side. */
export interface OutboundCandidate {
  id: string;
  url: string;
  text: string | null;
}

const EMPTY_PARSE: IntakeParse = Object.freeze({
  candidates: [],
  validCount: 0,
  invalidCount: 0,
  duplicateCount: 0,
  distinctCount: 0,
  overBound: false,
}) as IntakeParse;

export function intakeCandidatesFrom(inputs: readonly IntakeCandidateInput[]): IntakeParse {
  const seen = new Set<string>();
  const candidates: IntakeCandidate[] = [];
  let duplicateCount = 0;
  for (const input of inputs) {
    const url = trimText(input.url);
    if (url === '') continue;
    if (seen.has(url)) {
      duplicateCount += 1;
      continue;
    }
    seen.add(url);
    candidates.push({ id: url, url, validation: validateUrlInput(url), text: input.text ?? null });
  }
  const distinctCount = candidates.length;
  // Over the bound nothing is offered: cutting the list would silently drop links.
  if (distinctCount > MAX_INTAKE_CANDIDATES) {
    return { candidates: [], validCount: 0, invalidCount: 0, duplicateCount, distinctCount, overBound: true };
  }
  const validCount = candidates.filter((c) => c.validation.ok).length;
  return {
    candidates,
    validCount,
    invalidCount: distinctCount - validCount,
    duplicateCount,
    distinctCount,
    overBound: false,
  };
}

export function parseIntakeInput(text: string): IntakeParse {
  if (trimText(text) === '') return { ...EMPTY_PARSE, candidates: [] };
  return intakeCandidatesFrom(text.split(/\r\n|\r|\n/).map((url) => ({ url })));
}

export function submittableCandidates(parse: IntakeParse, deselected: ReadonlySet<string>): IntakeCandidate[] {
  if (parse.overBound) return [];
  return parse.candidates.filter((c) => c.validation.ok && !deselected.has(c.id));
}

export function toOutbound(candidate: IntakeCandidate): OutboundCandidate {
  return { id: candidate.id, url: candidate.url, text: candidate.text };
}
