import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useState } from 'react';
import type { ReactNode } from 'react';
import { DEFAULT_ACCENT_ID, findPreset } from './accentPresets';
import { ACCENT_KEY, readStored, writeStored } from './storage';

export interface AccentState {
  /** Always the id of a preset of the table. */
  readonly accent: string;
  setAccent(id: string): void;
}

// A stored id the table no longer has reads as the default; the stored value
// is left as it is until the person picks an accent.
function storedAccent(): string {
  return findPreset(readStored(ACCENT_KEY))?.id ?? DEFAULT_ACCENT_ID;
}

const AccentContext = createContext<AccentState | null>(null);

export function AccentProvider({ children }: { children?: ReactNode }) {
  const [accent, setAccentState] = useState<string>(storedAccent);

  useLayoutEffect(() => {
    document.documentElement.setAttribute('data-accent', accent);
  }, [accent]);

  const setAccent = useCallback((id: string) => {
    const preset = findPreset(id);
    if (!preset) return;
    setAccentState(preset.id);
    writeStored(ACCENT_KEY, preset.id);
  }, []);

  const value = useMemo(() => ({ accent, setAccent }), [accent, setAccent]);
  return <AccentContext.Provider value={value}>{children}</AccentContext.Provider>;
}

export function useAccent(): AccentState {
  const state = useContext(AccentContext);
  if (!state) throw new Error('useAccent must be used within an AccentProvider');
  return state;
}
