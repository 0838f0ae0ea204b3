// A stand-in for the system's colour-scheme query: jsdom has no matchMedia.

export interface SystemScheme {
  dark: boolean;
  set(dark: boolean): void;
}

export function installSystemScheme(initialDark: boolean): SystemScheme {
  const listeners = new Set<(event: MediaQueryListEvent) => void>();
  const scheme: SystemScheme = {
    dark: initialDark,
    set(dark: boolean) {
      scheme.dark = dark;
      for (const l of listeners) l({ matches: dark, media: '(prefers-color-scheme: dark)' } as MediaQueryListEvent);
    },
  };
  window.matchMedia = ((query: string) => ({
    get matches() {
      return query === '(prefers-color-scheme: dark)' ? scheme.dark : false;
    },
    media: query,
    onchange: null,
    addEventListener: (_: string, l: (event: MediaQueryListEvent) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (event: MediaQueryListEvent) => void) => listeners.delete(l),
    addListener: (l: (event: MediaQueryListEvent) => void) => listeners.add(l),
    removeListener: (l: (event: MediaQueryListEvent) => void) => listeners.delete(l),
    dispatchEvent: () => true,
  })) as unknown as typeof window.matchMedia;
  return scheme;
}

export function removeMatchMedia(): void {
  // Some pages have no media queries at all.
  delete (window as { matchMedia?: unknown }).matchMedia;
}

export function resetDocumentAppearance(): void {
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('data-accent');
  window.localStorage.clear();
}
