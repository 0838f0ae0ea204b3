import type { Page } from 'playwright-core';

/**
 * Whether `secret` is anywhere the page keeps it: the document (markup,
 * attributes and form values), web storage, or the state and props of any
 * mounted view (React's fibers, both the current tree and its alternate).
 */
export async function pageHolds(page: Page, secret: string): Promise<string[]> {
  return page.evaluate((needle) => {
    const found: string[] = [];
    if (document.documentElement.outerHTML.includes(needle)) found.push('markup');
    for (const field of document.querySelectorAll('input, textarea')) {
      if ((field as HTMLInputElement).value.includes(needle)) found.push(`value of ${field.getAttribute('aria-label') ?? field.tagName}`);
    }
    for (const storage of [localStorage, sessionStorage]) {
      for (let i = 0; i < storage.length; i += 1) {
        const key = storage.key(i)!;
        if (key.includes(needle) || (storage.getItem(key) ?? '').includes(needle)) found.push(`storage ${key}`);
      }
    }
    const container = document.getElementById('root') as unknown as Record<string, unknown> | null;
    const rootKey = container ? Object.keys(container).find((k) => k.startsWith('__reactContainer$')) : undefined;
    if (!container || !rootKey) {
      found.push('no React root to inspect');
      return found;
    }
    const skip = new Set(['return', 'child', 'sibling', 'alternate', 'stateNode', '_owner', '_debugOwner', 'ref']);
    const seen = new WeakSet<object>();
    const holds = (value: unknown, depth: number): boolean => {
      if (typeof value === 'string') return value.includes(needle);
      if (value === null || typeof value !== 'object' || depth > 8) return false;
      if (seen.has(value) || value instanceof Node) return false;
      seen.add(value);
      for (const [key, inner] of Object.entries(value)) {
        if (skip.has(key)) continue;
        if (holds(inner, depth + 1)) return true;
      }
      return false;
    };
    type Fiber = { child: Fiber | null; sibling: Fiber | null; alternate: Fiber | null; memoizedState: unknown; memoizedProps: unknown; type: unknown };
    const visited = new WeakSet<Fiber>();
    const visit = (fiber: Fiber | null) => {
      for (let f = fiber; f; f = f.sibling) {
        for (const copy of [f, f.alternate]) {
          if (!copy || visited.has(copy)) continue;
          visited.add(copy);
          if (holds(copy.memoizedState, 0) || holds(copy.memoizedProps, 0)) {
            const type = copy.type as { name?: string } | string | null;
            found.push(`state of ${typeof type === 'string' ? type : (type?.name ?? 'a view')}`);
          }
          visit(copy.child);
        }
      }
    };
    visit((container[rootKey] as Fiber).child);
    return [...new Set(found)];
  }, secret);
}
