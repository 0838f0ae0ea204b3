import { describe, expect, it } from 'vitest';
import { URL_MESSAGES, validateUrlInput } from '../src/index.js';

describe('validateUrlInput', () => {
  it.each([
    ['   ', URL_MESSAGES.empty],
    ['\u00a0\t\u2028\uFEFF', URL_MESSAGES.empty],
    ['example.com/file.zip', URL_MESSAGES.invalid],
    ['https://exa mple.com/', URL_MESSAGES.invalid],
    ['ftp://files.example.com/a.zip', URL_MESSAGES.scheme],
    ['mailto:someone@example.com', URL_MESSAGES.scheme],
    ['file:///etc/passwd', URL_MESSAGES.scheme],
  ])('%j is refused with its sentence', (text, reason) => {
    expect(validateUrlInput(text)).toEqual({ ok: false, reason });
  });

  it.each([
    '  HTTPS://EXAMPLE.COM/FILE.ZIP  ',
    'http://example.com',
    '\u3000https://例え.jp/a?b=c#d\u2029',
    'https://[::1]:8443/x',
  ])('%j is ok', (text) => {
    expect(validateUrlInput(text)).toEqual({ ok: true });
  });
});
