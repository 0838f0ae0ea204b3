import { describe, expect, it, vi } from 'vitest';
import {
  FALLBACK_ICON,
  ICON_CACHE_CAPACITY,
  ICON_LOGICAL_SIZE,
  IconCache,
  IconResolver,
  iconKey,
  normalizeExtension,
  resolveIcon,
  type FileIcon,
  type FileIconSource,
} from '../src/index.js';

describe('normalizeExtension', () => {
  it.each([
    ['Report.PDF', 'pdf'],
    ['archive.tar.gz', 'gz'],
    ['.bashrc', ''],
    ['README', ''],
    ['file.zip?x=1', 'zip'],
    ['file.zip#part', 'zip'],
    ['a?b.zip', ''],
    ['name.', ''],
    ['C:\\Users\\ann\\Notes.TXT', 'txt'],
    ['https://example.com/dir.d/file', ''],
    ['/srv/dir.d/movie.MKV', 'mkv'],
    ['photo.j-p_g', 'jpg'],
    ['cafe.ÉPUB', 'pub'],
    ['x.abcdefghijklmnopqrstu', 'abcdefghijklmnop'],
  ])('%j gives %j', (name, ext) => {
    expect(normalizeExtension(name)).toBe(ext);
  });

  it('keys icons by extension and size', () => {
    expect(iconKey('Report.PDF', 16)).toBe('pdf|16');
    expect(iconKey('README', 16)).toBe('|16');
    expect(ICON_LOGICAL_SIZE).toBe(16);
  });
});

describe('IconCache', () => {
  const entry = { native: false, src: null };
  const fill = (cache: IconCache, count: number) => {
    for (let i = 0; i < count; i += 1) cache.set(`k${i}`, entry);
  };

  it('holds at most 256 entries, least recently used first out', () => {
    const cache = new IconCache();
    expect(cache.capacity).toBe(ICON_CACHE_CAPACITY);
    fill(cache, 257);
    expect(cache.size).toBe(256);
    expect(cache.has('k0')).toBe(false);
    expect(cache.has('k1')).toBe(true);
    expect(cache.has('k256')).toBe(true);
  });

  it('moves a hit to most recent; a peek does not', () => {
    const cache = new IconCache(3);
    fill(cache, 3);
    cache.get('k0');
    cache.peek('k1');
    cache.set('k3', entry);
    expect([...['k0', 'k1', 'k2', 'k3']].filter((k) => cache.has(k))).toEqual(['k0', 'k2', 'k3']);
  });

  it('refreshes a stored key instead of adding it twice', () => {
    const cache = new IconCache(2);
    cache.set('a', entry);
    cache.set('b', entry);
    cache.set('a', { native: true, src: 'data:image/png;base64,AA==' });
    cache.set('c', entry);
    expect(cache.has('b')).toBe(false);
    expect(cache.peek('a')).toEqual({ native: true, src: 'data:image/png;base64,AA==' });
  });
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const pngIcon = (key: string): FileIcon => ({ key, format: 'png', data: 'iVBORw0KGgo=', native: true });

function countingClient(answer: (filename: string, size: number) => Promise<FileIcon>) {
  const getFileTypeIcon = vi.fn(answer);
  return { client: { getFileTypeIcon } satisfies FileIconSource, getFileTypeIcon };
}

describe('resolveIcon', () => {
  it('shares one request between rows asking for the same key at once', async () => {
    const pending = deferred<FileIcon>();
    const { client, getFileTypeIcon } = countingClient(() => pending.promise);
    const resolver = new IconResolver();
    const first = resolveIcon(client, 'Q1 report.pdf', 16, resolver);
    const second = resolveIcon(client, 'scan.PDF', 16, resolver);
    expect(getFileTypeIcon).toHaveBeenCalledTimes(1);
    expect(getFileTypeIcon).toHaveBeenCalledWith('Q1 report.pdf', 16);
    expect(resolver.inFlightCount).toBe(1);
    pending.resolve(pngIcon('pdf|16|windows'));
    const expected = { native: true, src: 'data:image/png;base64,iVBORw0KGgo=' };
    await expect(first).resolves.toEqual(expected);
    await expect(second).resolves.toEqual(expected);
    expect(resolver.inFlightCount).toBe(0);
    await expect(resolveIcon(client, 'other.pdf', 16, resolver)).resolves.toEqual(expected);
    expect(getFileTypeIcon).toHaveBeenCalledTimes(1);
  });

  it('asks separately for different keys', async () => {
    const { client, getFileTypeIcon } = countingClient(async (name) => pngIcon(name));
    const resolver = new IconResolver();
    await Promise.all([
      resolveIcon(client, 'a.pdf', 16, resolver),
      resolveIcon(client, 'a.zip', 16, resolver),
      resolveIcon(client, 'a.pdf', 32, resolver),
    ]);
    expect(getFileTypeIcon).toHaveBeenCalledTimes(3);
  });

  it('asks again for the least recently used key after 257 distinct keys', async () => {
    const { client, getFileTypeIcon } = countingClient(async (name) => pngIcon(name));
    const resolver = new IconResolver();
    for (let i = 0; i <= ICON_CACHE_CAPACITY; i += 1) await resolveIcon(client, `f.e${i}`, 16, resolver);
    expect(getFileTypeIcon).toHaveBeenCalledTimes(257);
    expect(resolver.cache.size).toBe(256);
    await resolveIcon(client, 'again.e1', 16, resolver);
    expect(getFileTypeIcon).toHaveBeenCalledTimes(257);
    await resolveIcon(client, 'again.e0', 16, resolver);
    expect(getFileTypeIcon).toHaveBeenCalledTimes(258);
  });

  it.each<[string, () => Promise<FileIcon>]>([
    ['a refused request', () => Promise.reject({ code: 'invalid_icon_size', message: 'x' })],
    ['a client that throws at once', () => { throw new Error('bridge gone'); }],
    ['no system icon', async () => ({ key: 'x|16|windows', format: 'png', data: '', native: false })],
    ['data without the native flag', async () => ({ ...pngIcon('x'), native: false })],
    ['native without data', async () => ({ ...pngIcon('x'), data: '' })],
    ['data that is not base64', async () => ({ ...pngIcon('x'), data: 'AA==" onerror="x' })],
    ['a format that is not a token', async () => ({ ...pngIcon('x'), format: 'png;charset=x,<svg' })],
  ])('falls back on %s and does not ask again while cached', async (_, answer) => {
    const { client, getFileTypeIcon } = countingClient(answer);
    const resolver = new IconResolver();
    await expect(resolveIcon(client, 'a.bin', 16, resolver)).resolves.toEqual(FALLBACK_ICON);
    await expect(resolveIcon(client, 'b.bin', 16, resolver)).resolves.toEqual(FALLBACK_ICON);
    expect(getFileTypeIcon).toHaveBeenCalledTimes(1);
    expect(resolver.inFlightCount).toBe(0);
  });

  it('uses one shared resolver when none is given', async () => {
    const { client, getFileTypeIcon } = countingClient(async () => pngIcon('x'));
    await resolveIcon(client, 'shared-check.zzshared', 16);
    await resolveIcon(client, 'other.zzshared', 16);
    expect(getFileTypeIcon).toHaveBeenCalledTimes(1);
  });
});
