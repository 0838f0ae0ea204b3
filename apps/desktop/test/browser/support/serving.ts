// Serves the built interface the way the window's frame does: the table of
// the five files, every unknown path answered with the page, and the page
// sent with the content security policy extended by the script files' hash
// sources and a fresh style nonce per response.

import { createHash, randomBytes } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { REPO_ROOT } from './paths';

// The window's own texts, read from the native side's headers, so the
// browser tests run under exactly the policy the window sends.
function nativeConstant(header: string, name: string): string {
  const source = readFileSync(join(REPO_ROOT, 'apps/desktop/native/app_context/include/app_context', header), 'utf8');
  const declaration = new RegExp(`${name}\\s*=\\s*((?:\\s*"(?:[^"\\\\]|\\\\.)*")+)\\s*;`).exec(source);
  if (!declaration) throw new Error(`${name} was not found in ${header}`);
  return [...declaration[1]!.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]!.replace(/\\(.)/g, '$1')).join('');
}

export const CONTENT_SECURITY_POLICY = nativeConstant('configuration.hpp', 'kSecurityPolicy');
export const STYLE_NONCE_TOKEN = nativeConstant('serving.hpp', 'kStyleNoncePlaceholder');

export interface EmbeddedFiles {
  readonly files: ReadonlyMap<string, Buffer>;
  /** For every page: the script module's hash source, then the first-paint script's. */
  readonly scriptHashes: readonly string[];
}

export function loadEmbeddedFiles(dist: string): EmbeddedFiles {
  const files = new Map<string, Buffer>();
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else files.set(relative(dist, path).split('\\').join('/'), readFileSync(path));
    }
  };
  walk(dist);
  const hash = (bytes: Buffer) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
  const module = [...files.keys()].find((p) => /^assets\/index-[^/]+\.js$/.test(p));
  const bootstrap = files.get('theme-bootstrap.js');
  if (!module || !bootstrap) throw new Error(`${dist} does not hold a built interface: npm run build`);
  return { files, scriptHashes: [hash(files.get(module)!), hash(bootstrap)] };
}

const TYPES: Record<string, string> = {
  html: 'text/html',
  js: 'text/javascript',
  css: 'text/css',
  map: 'application/json',
};

export interface Served {
  readonly status: number;
  readonly headers: Record<string, string>;
  readonly body: Buffer;
}

/** The file a request path names, or the page when it names none. */
export function lookup(files: ReadonlyMap<string, Buffer>, requestPath: string): string {
  let path = requestPath.replace(/\/+$/, '');
  try {
    path = decodeURIComponent(path);
  } catch {
    // Kept as sent.
  }
  path = path.replace(/^\//, '');
  if (path === '') path = 'index.html';
  for (const candidate of [path, `${path}.html`, `${path}/index.html`]) {
    if (files.has(candidate)) return candidate;
  }
  return 'index.html';
}

export function extendPolicy(policy: string, scriptHashes: readonly string[], styleNonces: readonly string[]): string {
  return policy
    .split('; ')
    .map((directive) => {
      const [name, ...sources] = directive.split(' ');
      if (name === 'script-src') {
        if (!sources.includes("'self'")) sources.unshift("'self'");
        sources.push(...scriptHashes);
      }
      if (name === 'style-src') sources.push(...styleNonces.map((n) => `'nonce-${n}'`));
      return [name, ...sources].join(' ');
    })
    .join('; ');
}

export function serve(embedded: EmbeddedFiles, requestPath: string): Served {
  const path = lookup(embedded.files, requestPath);
  const extension = path.slice(path.lastIndexOf('.') + 1);
  const headers: Record<string, string> = { 'content-type': TYPES[extension] ?? 'application/octet-stream' };
  let body = embedded.files.get(path)!;
  if (extension === 'html') {
    const nonces: string[] = [];
    const text = body.toString('utf8').replaceAll(STYLE_NONCE_TOKEN, () => {
      const nonce = randomBytes(8).readBigUInt64LE().toString(10);
      nonces.push(nonce);
      return nonce;
    });
    body = Buffer.from(text, 'utf8');
    headers['content-security-policy'] = extendPolicy(CONTENT_SECURITY_POLICY, embedded.scriptHashes, nonces);
  }
  return { status: 200, headers, body };
}
