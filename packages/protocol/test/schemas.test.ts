import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { basename, join } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  DownloadDtoSchema,
  parseCollectionResult,
  parseDownload,
  parseDownloadList,
  parseDownloadProgress,
  parseMacInstallProblem,
  parseUpdateCheck,
  parseUpdateNotice,
} from '../src/index.js';
import { schemaForRecord } from './records.js';

const fixtures = join(import.meta.dirname, '..', 'fixtures');

function recordFiles(folder: string): { name: string; path: string }[] {
  const dir = join(fixtures, folder);
  if (!existsSync(dir)) return [];
  return readdirSync(dir)
    .filter((f) => f.endsWith('.json'))
    .sort()
    .map((f) => ({ name: basename(f, '.json'), path: join(dir, f) }));
}

function readArray(path: string): unknown[] {
  const value: unknown = JSON.parse(readFileSync(path, 'utf8'));
  if (!Array.isArray(value)) throw new Error(`${path} must hold a JSON array of examples`);
  return value;
}

// The native writers' own records, and examples written from the record
// descriptions: every one must pass, and must name exactly the schema's
// fields in the schema's order (so nothing the native side sends is dropped
// unnoticed).
describe.each(['golden', 'examples'])('records in fixtures/%s', (folder) => {
  const files = recordFiles(folder);

  if (files.length === 0) it.skip('no records present yet', () => {});

  it.each(files)('$name: every record parses and round-trips', ({ name, path }) => {
    const schema = schemaForRecord(name);
    expect(schema, `no schema for record ${name}`).toBeDefined();
    const records = readArray(path);
    expect(records.length, `${name} holds no example`).toBeGreaterThan(0);
    records.forEach((record, index) => {
      const result = schema!.safeParse(record);
      expect(result.success, `${name}[${index}]: ${result.error?.message ?? ''}`).toBe(true);
      expect(JSON.stringify(result.data), `${name}[${index}] members or their order`).toBe(JSON.stringify(record));
    });
  });
});

describe('negative fixtures', () => {
  const files = recordFiles('negative');

  it('cover the required kinds of fault', () => {
    const cases = files.flatMap(({ path }) => readArray(path).map((c) => (c as { case: string }).case));
    for (const wanted of ['missing nullable', 'mis-cased status', 'fractional size', 'unknown tag']) {
      expect(cases.some((c) => c.includes(wanted)), wanted).toBe(true);
    }
  });

  it.each(files)('$name: every case fails', ({ name, path }) => {
    const schema = schemaForRecord(name);
    expect(schema, `no schema for record ${name}`).toBeDefined();
    for (const entry of readArray(path) as { case: string; value: unknown }[]) {
      expect(schema!.safeParse(entry.value).success, `${name}: ${entry.case}`).toBe(false);
    }
  });
});

describe('record checks', () => {
  const download = readArray(join(fixtures, 'examples', 'DownloadDto.json'))[0] as Record<string, unknown>;
  const progress = readArray(join(fixtures, 'examples', 'DownloadProgressDto.json'))[0] as Record<string, unknown>;
  const candidate = readArray(join(fixtures, 'examples', 'CollectedCandidate.json'))[0] as Record<string, unknown>;

  it('a nullable field must be present; null passes', () => {
    const { queueRank: _, ...withoutRank } = download;
    expect(() => parseDownload(withoutRank)).toThrow();
    expect(parseDownload({ ...download, queueRank: null }).queueRank).toBeNull();
    const { displayName: __, ...withoutName } = progress;
    expect(() => parseDownloadProgress(withoutName)).toThrow();
    expect(parseDownloadProgress({ ...progress, displayName: null }).displayName).toBeNull();
  });

  it('drops fields it does not name', () => {
    const checked = parseDownload({ ...download, addedLater: 1 });
    expect(checked).not.toHaveProperty('addedLater');
    expect(Object.keys(checked)).toEqual(Object.keys(DownloadDtoSchema.shape));
  });

  it('compares closed sets exactly', () => {
    expect(() => parseDownload({ ...download, status: 'Queued' })).toThrow();
    expect(parseDownload({ ...download, status: 'queued' }).status).toBe('queued');
  });

  it('refuses a list as a whole when one element is bad', () => {
    const list = [download, download, { ...download, downloadedBytes: '12' }, download];
    expect(() => parseDownloadList(list)).toThrow();
  });

  it('never turns absence or text into a number', () => {
    expect(() => parseDownload({ ...download, expectedSize: undefined })).toThrow();
    expect(() => parseDownload({ ...download, createdAt: '1767225600000' })).toThrow();
    expect(parseDownload({ ...download, expectedSize: null }).expectedSize).toBeNull();
  });

  it.each([
    [12.5, false],
    [0, true],
    [null, true],
    [2 ** 60, true],
  ])('collected sizeBytes %s passes: %s', (sizeBytes, passes) => {
    const value = { candidates: [{ ...candidate, sizeBytes }], beyondBound: false };
    if (passes) expect(parseCollectionResult(value).candidates[0]!.sizeBytes).toBe(sizeBytes);
    else expect(() => parseCollectionResult(value)).toThrow();
  });

  it('reads tagged records by their tag only', () => {
    expect(() => parseUpdateNotice({ state: 'available' })).toThrow();
    expect(parseUpdateNotice({ state: 'none', version: '9.9.9' })).toEqual({ state: 'none' });
    expect(() => parseUpdateCheck({ status: 'up_to_date', currentVersion: '1.0.2' })).toThrow();
    expect(() => parseUpdateCheck({ currentVersion: '1.0.2' })).toThrow();
    expect(parseUpdateCheck({ status: 'no_update', currentVersion: '1.0.2', reason: 'x' })).toEqual({
      status: 'no_update',
      currentVersion: '1.0.2',
    });
  });

  it('takes null as a whole install-location answer', () => {
    expect(parseMacInstallProblem(null)).toBeNull();
    expect(parseMacInstallProblem('translocated')).toBe('translocated');
    expect(() => parseMacInstallProblem('unknown')).toThrow();
    expect(() => parseMacInstallProblem(undefined)).toThrow();
  });
});
