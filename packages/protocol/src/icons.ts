import type { FileIcon } from './schemas.js';

export const ICON_LOGICAL_SIZE = 16;
export const ICON_CACHE_CAPACITY = 256;

export interface IconEntry {
  native: boolean;
  /** An image source, or null for the generic glyph. */
  src: string | null;
}

export const FALLBACK_ICON: Readonly<IconEntry> = Object.freeze({ native: false, src: null });

/** The part of the download client that icons need. */
export interface FileIconSource {
  getFileTypeIcon(filename: string, logicalSize: number): Promise<FileIcon>;
}

export function normalizeExtension(fileName: string): string {
  const base = fileName.slice(Math.max(fileName.lastIndexOf('/'), fileName.lastIndexOf('\\')) + 1);
  const cut = base.search(/[?#]/);
  const name = cut < 0 ? base : base.slice(0, cut);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return '';
  return name
    .slice(dot + 1)
    .replace(/[^A-Za-z0-9]/g, '')
    .slice(0, 16)
    .toLowerCase();
}

export function iconKey(fileName: string, size: number): string {
  return `${normalizeExtension(fileName)}|${size}`;
}

/** Least-recently-used cache of icon entries keyed by icon key. */
export class IconCache {
  readonly #entries = new Map<string, IconEntry>();

  constructor(readonly capacity: number = ICON_CACHE_CAPACITY) {}

  get size(): number {
    return this.#entries.size;
  }

  /** A hit becomes the most recent entry. */
  get(key: string): IconEntry | undefined {
    const entry = this.#entries.get(key);
    if (entry !== undefined) {
      this.#entries.delete(key);
      this.#entries.set(key, entry);
    }
    return entry;
  }

  /** Reads without touching recency (a row's first display). */
  peek(key: string): IconEntry | undefined {
    return this.#entries.get(key);
  }

  set(key: string, entry: IconEntry): void {
    this.#entries.delete(key);
    this.#entries.set(key, entry);
    while (this.#entries.size > this.capacity) {
      const oldest = this.#entries.keys().next().value as string;
      this.#entries.delete(oldest);
    }
  }

  has(key: string): boolean {
    return this.#entries.has(key);
  }

  clear(): void {
    this.#entries.clear();
  }
}

// A format token and standard base64 only: anything else would make a broken
// or surprising image source.
const IMAGE_FORMAT = /^[a-z0-9][a-z0-9.+-]*$/i;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function entryFrom(icon: FileIcon): IconEntry {
  if (icon.native && icon.data !== '' && IMAGE_FORMAT.test(icon.format) && BASE64.test(icon.data)) {
    return { native: true, src: `data:image/${icon.format};base64,${icon.data}` };
  }
  return FALLBACK_ICON;
}

/** One cache and one in-flight table, shared by every row of the interface. */
export class IconResolver {
  readonly cache: IconCache;
  readonly #inFlight = new Map<string, Promise<IconEntry>>();

  constructor(cache: IconCache = new IconCache()) {
    this.cache = cache;
  }

  get inFlightCount(): number {
    return this.#inFlight.size;
  }

  resolve(client: FileIconSource, fileName: string, size: number): Promise<IconEntry> {
    const key = iconKey(fileName, size);
    const hit = this.cache.get(key);
    if (hit !== undefined) return Promise.resolve(hit);
    const running = this.#inFlight.get(key);
    if (running !== undefined) return running;
    const request = (async (): Promise<IconEntry> => {
      let entry: IconEntry;
      try {
        entry = entryFrom(await client.getFileTypeIcon(fileName, size));
      } catch {
        entry = FALLBACK_ICON;
      }
      // Fallbacks are cached too, so a failing type is not asked again in a loop.
      this.cache.set(key, entry);
      return entry;
    })().finally(() => {
      this.#inFlight.delete(key);
    });
    this.#inFlight.set(key, request);
    return request;
  }
}

export const sharedIconResolver = new IconResolver();

export function resolveIcon(
  client: FileIconSource,
  fileName: string,
  size: number,
  resolver: IconResolver = sharedIconResolver,
): Promise<IconEntry> {
  return resolver.resolve(client, fileName, size);
}
