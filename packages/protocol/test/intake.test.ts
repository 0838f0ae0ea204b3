import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';
import {
  MAX_INTAKE_CANDIDATES,
  intakeCandidatesFrom,
  parseIntakeInput,
  submittableCandidates,
  toOutbound,
} from '../src/index.js';

const url = (n: number) => `https://example.com/file-${n}.bin`;
const lines = (count: number, make: (n: number) => string = url) => Array.from({ length: count }, (_, n) => make(n));

describe('parseIntakeInput', () => {
  it.each([
    ['CR LF, CR and LF', 'https://a.example/1\r\nhttps://a.example/2\rhttps://a.example/3\nhttps://a.example/4', 4],
    ['a trailing break', 'https://a.example/1\n', 1],
    ['CR LF counted once', 'https://a.example/1\r\n\r\nhttps://a.example/2', 2],
    ['U+2028 does not break a line', 'https://a.example/1\u2028https://a.example/2', 1],
  ])('line endings: %s', (_, text, count) => {
    expect(parseIntakeInput(text).candidates).toHaveLength(count);
  });

  it('trims every edge space but keeps the address otherwise untouched', () => {
    const parse = parseIntakeInput('\u00a0 https://a.example/P%41th?b=2&a=1#frag \u2029\t');
    expect(parse.candidates).toEqual([
      { id: 'https://a.example/P%41th?b=2&a=1#frag', url: 'https://a.example/P%41th?b=2&a=1#frag', validation: { ok: true }, text: null },
    ]);
  });

  it.each([
    ['surrounding blanks', '  https://a.example/x\n\n\t\nhttps://a.example/x  ', 1, 1],
    ['letter case', 'https://a.example/X\nhttps://a.example/x', 2, 0],
    ['invalid lines too', 'not a url\nnot a url\nnot a url', 1, 2],
  ])('duplicates: %s', (_, text, distinct, duplicates) => {
    const parse = parseIntakeInput(text);
    expect(parse.distinctCount).toBe(distinct);
    expect(parse.duplicateCount).toBe(duplicates);
    expect(parse.candidates).toHaveLength(distinct);
  });

  it('counts valid and invalid candidates', () => {
    const parse = parseIntakeInput('https://a.example/1\nftp://a.example/2\nnothing');
    expect(parse).toMatchObject({ validCount: 1, invalidCount: 2, distinctCount: 3, overBound: false });
    expect(parse.candidates.map((c) => c.validation.ok)).toEqual([true, false, false]);
  });

  it.each([' \n\r\n\t\u00a0\u2028 ', ''])('blank text %j gives the empty parse', (text) => {
    expect(parseIntakeInput(text)).toEqual({
      candidates: [],
      validCount: 0,
      invalidCount: 0,
      duplicateCount: 0,
      distinctCount: 0,
      overBound: false,
    });
  });

  it.each([
    ['200 distinct lines', lines(200).join('\n'), 200, false, 200],
    ['201 distinct lines', lines(201).join('\n'), 201, true, 0],
    ['201 invalid lines', lines(201, (n) => `word${n}`).join('\n'), 201, true, 0],
    ['260 lines holding 60 duplicates', [...lines(200), ...lines(60)].join('\r\n'), 200, false, 200],
    ['200 distinct among blanks', lines(200).join('\n\n  \n'), 200, false, 200],
  ])('the intake bound: %s', (_, text, distinct, overBound, offered) => {
    const parse = parseIntakeInput(text);
    expect(parse.distinctCount).toBe(distinct);
    expect(parse.overBound).toBe(overBound);
    expect(parse.candidates).toHaveLength(offered);
    if (overBound) expect([parse.validCount, parse.invalidCount]).toEqual([0, 0]);
  });

  // A regular-expression blow-up cannot be interrupted from outside, so the
  // call runs under a bound that a linear trim never comes near.
  const bounded = <T>(f: () => T): T => runInNewContext('f()', { f }, { timeout: 5000 }) as T;

  it.each([
    ['many blank lines between two links', `https://a.example/1${'\n'.repeat(300_000)}https://a.example/2`, 2],
    ['a long run of blanks inside a line', `https://a.example/1${' '.repeat(300_000)}x\nhttps://a.example/2`, 2],
    ['a long run of no-break spaces inside a line', `x${'\u00a0'.repeat(300_000)}y`, 1],
  ])('a hostile paste ends: %s', (_, text, count) => {
    expect(bounded(() => parseIntakeInput(text)).candidates).toHaveLength(count);
  });

  it('trims every kind of blank at the edges and nothing else', () => {
    const blanks = '\u1680\u2000\u200a\u202f\u205f\u3000\v\f\uFEFF';
    const parse = parseIntakeInput(`${blanks}\u200bhttps://a.example/1\u180e${blanks}`);
    expect(parse.candidates.map((c) => c.id)).toEqual(['\u200bhttps://a.example/1\u180e']);
  });

  it('keeps the bound at 200', () => {
    expect(MAX_INTAKE_CANDIDATES).toBe(200);
    expect(parseIntakeInput([...lines(200), ...lines(100)].join('\n')).duplicateCount).toBe(100);
  });
});

describe('intakeCandidatesFrom', () => {
  it('keeps the first link text of a duplicate and null where the flow has none', () => {
    const parse = intakeCandidatesFrom([
      { url: ' https://a.example/1 ', text: 'First' },
      { url: 'https://a.example/1', text: 'Second' },
      { url: 'https://a.example/2' },
      { url: '   ', text: 'blank counts nowhere' },
    ]);
    expect(parse.candidates.map((c) => [c.id, c.text])).toEqual([
      ['https://a.example/1', 'First'],
      ['https://a.example/2', null],
    ]);
    expect(parse.duplicateCount).toBe(1);
  });
});

describe('submittableCandidates', () => {
  const parse = parseIntakeInput('https://a.example/1\nnot valid\nhttps://a.example/2\nhttps://a.example/3');

  it.each([
    ['nothing deselected', [], ['https://a.example/1', 'https://a.example/2', 'https://a.example/3']],
    ['one deselected', ['https://a.example/2'], ['https://a.example/1', 'https://a.example/3']],
    ['an invalid id never deselected', ['https://a.example/1'], ['https://a.example/2', 'https://a.example/3']],
  ])('%s', (_, deselected, ids) => {
    expect(submittableCandidates(parse, new Set(deselected)).map((c) => c.id)).toEqual(ids);
  });

  it('submits nothing over the bound, even with nothing deselected', () => {
    expect(submittableCandidates(parseIntakeInput(lines(201).join('\n')), new Set())).toEqual([]);
  });

  it('sends id, address and text only', () => {
    const [first] = submittableCandidates(parse, new Set());
    expect(toOutbound(first!)).toEqual({ id: 'https://a.example/1', url: 'https://a.example/1', text: null });
  });
});
