import type { ReactNode } from 'react';
import { AccentProvider } from './AccentProvider';
import { ThemeProvider } from './ThemeProvider';

/** The theme and the accent, held once around the whole interface. Neither reads the other. */
export function AppearanceProvider({ children }: { children?: ReactNode }) {
  return (
    <ThemeProvider>
      <AccentProvider>{children}</AccentProvider>
    </ThemeProvider>
  );
}
