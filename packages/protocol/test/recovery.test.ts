import { describe, expect, it } from 'vitest';
import {
  FailureCauseSchema,
  RecoveryDispositionSchema,
  failureCauseLabel,
  failureDetailText,
  recoveryGuidance,
  recoveryHint,
  type FailureCause,
  type Recovery,
} from '../src/index.js';

const recovery = (over: Partial<Recovery>): Recovery => ({
  failureCause: null,
  disposition: 'unknown',
  safeDetail: null,
  failureRecordedAt: null,
  ...over,
});

describe('failure and recovery sentences', () => {
  it.each<[FailureCause | null, string]>([
    [null, 'Not recorded'],
    ['networkOrTransport', 'Could not reach the server'],
    ['httpStatus', 'The server refused the request'],
    ['destinationOrDisk', 'The download folder could not be used'],
    ['unsafeResume', 'The partial file could not be continued safely'],
    ['responseIsPage', 'The server sent a page, not the file'],
    ['captureIdentityMismatch', 'What arrived did not match what was captured'],
    ['unknown', 'Not established'],
  ])('cause %s reads %j', (cause, label) => {
    expect(failureCauseLabel(cause)).toBe(label);
  });

  it.each([
    ['retryAsIs', null, null],
    ['tryAgainFromBrowser', /Try downloading it again from your browser\.$/, 'Try again from your browser'],
    ['integrityBlocked', /^Tavrine stopped because/, 'Stopped for safety'],
    ['userActionRequired', 'This one needs something changed before it can run.', 'Needs attention'],
    ['unknown', 'The cause was not established, and no safe recovery is known.', 'No known recovery'],
    ['legacyUnclassified', /Retry may not resolve it\.$/, null],
  ] as const)('disposition %s', (disposition, guidance, hint) => {
    const r = recovery({ disposition });
    if (guidance === null) expect(recoveryGuidance(r)).toBeNull();
    else if (typeof guidance === 'string') expect(recoveryGuidance(r)).toBe(guidance);
    else expect(recoveryGuidance(r)).toMatch(guidance);
    expect(recoveryHint(r)).toBe(hint);
  });

  it('gives no guidance or hint without a recovery answer', () => {
    expect(recoveryGuidance(null)).toBeNull();
    expect(recoveryHint(undefined)).toBeNull();
  });

  it('never names sign-in, sessions or attacks', () => {
    const texts = [
      ...FailureCauseSchema.options.map(failureCauseLabel),
      ...RecoveryDispositionSchema.options.flatMap((d) => [
        recoveryGuidance(recovery({ disposition: d })),
        recoveryHint(recovery({ disposition: d })),
      ]),
    ].filter((t): t is string => t !== null);
    for (const text of texts) {
      expect(text).not.toMatch(/authenticat|session|log ?in|cookie|virus|attack|tamper/i);
    }
  });

  it.each<[FailureCause | null, string | null, string | null]>([
    ['httpStatus', '404', 'HTTP 404'],
    ['httpStatus', null, null],
    ['httpStatus', '<b>404</b>', null],
    ['captureIdentityMismatch', 'media_type', 'The type of file differed'],
    ['captureIdentityMismatch', 'length', 'The size differed'],
    ['captureIdentityMismatch', 'authority', 'It came from a different site'],
    ['captureIdentityMismatch', 'validator', "The server's version marker differed"],
    ['captureIdentityMismatch', 'etag_weakness', null],
    ['captureIdentityMismatch', 'constructor', null],
    ['networkOrTransport', '404', null],
    [null, '404', null],
  ])('detail of %s %j reads %j', (failureCause, safeDetail, text) => {
    expect(failureDetailText(recovery({ failureCause, safeDetail }))).toBe(text);
  });

  it('gives no detail without a recovery answer', () => {
    expect(failureDetailText(null)).toBeNull();
  });
});
