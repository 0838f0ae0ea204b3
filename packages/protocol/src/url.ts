import { trimText } from './text.js';

export type UrlValidation = { ok: true } | { ok: false; reason: string };

export const URL_MESSAGES = {
  empty: 'Enter a URL to download.',
  invalid: "That doesn't look like a valid URL.",
  scheme: 'Only http and https URLs are supported.',
  host: 'The URL is missing a host.',
} as const;

// Advisory only: it informs the person typing; the native side decides.
export function validateUrlInput(text: string): UrlValidation {
  const trimmed = trimText(text);
  if (trimmed === '') return { ok: false, reason: URL_MESSAGES.empty };
  let parsed: URL;
  try {
    parsed = new URL(trimmed);
  } catch {
    return { ok: false, reason: URL_MESSAGES.invalid };
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') {
    return { ok: false, reason: URL_MESSAGES.scheme };
  }
  if (parsed.hostname === '') return { ok: false, reason: URL_MESSAGES.host };
  return { ok: true };
}
