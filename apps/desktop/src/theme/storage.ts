// The two appearance keys of the web view's local storage. Reading or
// writing can throw (storage disabled, quota); both fall back quietly.

export const THEME_KEY = 'qel.theme';
export const ACCENT_KEY = 'qel.accent';

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** A failed write is ignored: the choice applies until the page reloads. */
export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Not remembered; nothing to tell the person.
  }
}
