/** What every failed client function fails with. */
export interface ClientError {
  code: string;
  message: string;
}

export const UNKNOWN_ERROR: Readonly<ClientError> = Object.freeze({
  code: 'unknown',
  message: 'An unexpected error occurred.',
});

const FALLBACK_MESSAGE = 'Something went wrong.';

/**
 * A command error passes with exactly its code and message; anything else
 * (a frame refusal text, a broken bridge, an answer that failed its check)
 * becomes the one "unknown" error, whose wording is safe to show.
 */
export function normalizeError(failure: unknown): ClientError {
  if (typeof failure === 'object' && failure !== null) {
    try {
      const { code, message } = failure as { code?: unknown; message?: unknown };
      if (typeof code === 'string' && typeof message === 'string') return { code, message };
    } catch {
      // A getter that throws makes no command error.
    }
  }
  return { code: UNKNOWN_ERROR.code, message: UNKNOWN_ERROR.message };
}

export function isClientError(value: unknown): value is ClientError {
  if (typeof value !== 'object' || value === null) return false;
  const { code, message } = value as { code?: unknown; message?: unknown };
  return typeof code === 'string' && typeof message === 'string';
}

/** The sentence a view shows for any failure value. Never throws. */
export function messageOf(failure: unknown): string {
  if (typeof failure === 'object' && failure !== null) {
    try {
      const { message } = failure as { message?: unknown };
      if (typeof message === 'string' && message !== '') return message;
    } catch {
      // A getter that throws is no message.
    }
  }
  return FALLBACK_MESSAGE;
}
