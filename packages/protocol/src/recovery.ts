import type { FailureCause, Recovery, RecoveryDisposition } from './schemas.js';

const CAUSE_LABELS: Readonly<Record<FailureCause, string>> = {
  networkOrTransport: 'Could not reach the server',
  httpStatus: 'The server refused the request',
  destinationOrDisk: 'The download folder could not be used',
  unsafeResume: 'The partial file could not be continued safely',
  responseIsPage: 'The server sent a page, not the file',
  captureIdentityMismatch: 'What arrived did not match what was captured',
  unknown: 'Not established',
};

export function failureCauseLabel(cause: FailureCause | null | undefined): string {
  if (cause == null) return 'Not recorded';
  return Object.hasOwn(CAUSE_LABELS, cause) ? CAUSE_LABELS[cause] : CAUSE_LABELS.unknown;
}

const GUIDANCE: Readonly<Record<RecoveryDisposition, string | null>> = {
  retryAsIs: null,
  tryAgainFromBrowser:
    'Tavrine cannot repeat this one for you — the browser had something this request does not. Try downloading it again from your browser.',
  integrityBlocked:
    'Tavrine stopped because the response did not match the resource your browser captured closely enough to continue safely. Retrying would compare the same two things and reach the same answer. Downloading it again from your browser starts a separate, fresh attempt.',
  userActionRequired: 'This one needs something changed before it can run.',
  unknown: 'The cause was not established, and no safe recovery is known.',
  legacyUnclassified:
    'This download failed before Tavrine recorded why, so its cause is unavailable and Retry may not resolve it.',
};

const HINTS: Readonly<Record<RecoveryDisposition, string | null>> = {
  retryAsIs: null,
  tryAgainFromBrowser: 'Try again from your browser',
  integrityBlocked: 'Stopped for safety',
  userActionRequired: 'Needs attention',
  unknown: 'No known recovery',
  legacyUnclassified: null,
};

export function recoveryGuidance(recovery: Recovery | null | undefined): string | null {
  if (recovery == null) return null;
  return GUIDANCE[recovery.disposition] ?? null;
}

export function recoveryHint(recovery: Recovery | null | undefined): string | null {
  if (recovery == null) return null;
  return HINTS[recovery.disposition] ?? null;
}

const MISMATCH_DETAILS: Readonly<Record<string, string>> = {
  media_type: 'The type of file differed',
  length: 'The size differed',
  authority: 'It came from a different site',
  validator: "The server's version marker differed",
};

export function failureDetailText(recovery: Recovery | null | undefined): string | null {
  if (recovery == null || recovery.safeDetail === null) return null;
  switch (recovery.failureCause) {
    case 'httpStatus':
      // Only a status number is shown; anything else is not ours to print.
      return /^\d+$/.test(recovery.safeDetail) ? `HTTP ${recovery.safeDetail}` : null;
    case 'captureIdentityMismatch':
      // A word from a newer native side is never shown raw.
      return Object.hasOwn(MISMATCH_DETAILS, recovery.safeDetail) ? MISMATCH_DETAILS[recovery.safeDetail]! : null;
    default:
      return null;
  }
}
