import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useState } from 'react';
import type { ReactNode } from 'react';
import { readStored, THEME_KEY, writeStored } from './storage';

export type ThemeMode = 'light' | 'dark' | 'system';
export type ResolvedTheme = 'light' | 'dark';

export const THEME_MODES: readonly ThemeMode[] = ['light', 'dark', 'system'];

export interface ThemeState {
  readonly mode: ThemeMode;
  readonly resolved: ResolvedTheme;
  setMode(mode: ThemeMode): void;
}

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function isThemeMode(value: unknown): value is ThemeMode {
  return value === 'light' || value === 'dark' || value === 'system';
}

function storedMode(): ThemeMode {
  const stored = readStored(THEME_KEY);
  return isThemeMode(stored) ? stored : 'system';
}

function darkQuery(): MediaQueryList | null {
  try {
    return typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
  } catch {
    return null;
  }
}

const ThemeContext = createContext<ThemeState | null>(null);

export function ThemeProvider({ children }: { children?: ReactNode }) {
  const [mode, setModeState] = useState<ThemeMode>(storedMode);
  const [systemDark, setSystemDark] = useState<boolean>(() => darkQuery()?.matches ?? false);

  // Every change of the system's scheme is recorded, whatever the mode, so
  // that "Match the system" applies the current one at once.
  useEffect(() => {
    const query = darkQuery();
    if (!query) return undefined;
    const changed = (event: MediaQueryListEvent) => setSystemDark(event.matches);
    setSystemDark(query.matches);
    if (typeof query.addEventListener === 'function') {
      query.addEventListener('change', changed);
      return () => query.removeEventListener('change', changed);
    }
    query.addListener?.(changed);
    return () => query.removeListener?.(changed);
  }, []);

  const resolved: ResolvedTheme = mode === 'system' ? (systemDark ? 'dark' : 'light') : mode;

  useLayoutEffect(() => {
    document.documentElement.setAttribute('data-theme', resolved);
  }, [resolved]);

  const setMode = useCallback((next: ThemeMode) => {
    if (!isThemeMode(next)) return;
    setModeState(next);
    writeStored(THEME_KEY, next);
  }, []);

  const value = useMemo(() => ({ mode, resolved, setMode }), [mode, resolved, setMode]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeState {
  const state = useContext(ThemeContext);
  if (!state) throw new Error('useTheme must be used within a ThemeProvider');
  return state;
}
