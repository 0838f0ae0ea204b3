import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installSystemScheme, removeMatchMedia, resetDocumentAppearance } from '../support/media';

const script = readFileSync(join(import.meta.dirname, '../../public/theme-bootstrap.js'), 'utf8');
const runFirstPaint = () => new Function(script)();
const root = document.documentElement;

afterEach(() => {
  vi.restoreAllMocks();
  resetDocumentAppearance();
});

describe('the first-paint script', () => {
  it.each([
    // stored "qel.theme", system dark, data-theme
    [null, true, 'dark'],
    [null, false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['system', true, 'dark'],
    ['Dark', false, 'light'],
    ['Dark', true, 'dark'],
    ['auto', true, 'dark'],
    ['', false, 'light'],
  ])('with "qel.theme" %j and a dark system %s sets data-theme "%s"', (stored, dark, expected) => {
    if (stored !== null) localStorage.setItem('qel.theme', stored);
    installSystemScheme(dark);
    runFirstPaint();
    expect(root.getAttribute('data-theme')).toBe(expected);
  });

  it.each([
    ['rose', 'rose'],
    ['blue', 'blue'], // well formed, names no preset: the style sheet shows the default
    ['tavrine-amber', 'tavrine-amber'],
    ['Rose', null],
    ['rose!', null],
    ['', null],
    ['a'.repeat(40), 'a'.repeat(40)],
    ['a'.repeat(41), null],
    ["rose'] , x[y='", null],
    [null, null],
  ])('copies a stored accent %j as %j', (stored, expected) => {
    if (stored !== null) localStorage.setItem('qel.accent', stored);
    installSystemScheme(false);
    runFirstPaint();
    expect(root.getAttribute('data-accent')).toBe(expected);
  });

  it('falls back to the system theme and no accent when storage throws, and never writes', () => {
    installSystemScheme(true);
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    expect(runFirstPaint).not.toThrow();
    expect(root.getAttribute('data-theme')).toBe('dark');
    expect(root.hasAttribute('data-accent')).toBe(false);
    expect(setItem).not.toHaveBeenCalled();
  });

  it('counts the system as light without media queries or when the query throws', () => {
    removeMatchMedia();
    runFirstPaint();
    expect(root.getAttribute('data-theme')).toBe('light');
    window.matchMedia = () => {
      throw new Error('no');
    };
    root.removeAttribute('data-theme');
    runFirstPaint();
    expect(root.getAttribute('data-theme')).toBe('light');
  });
});
