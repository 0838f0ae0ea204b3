import { act, cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ACCENT_PRESETS,
  AccentPicker,
  AccentProvider,
  AppearanceProvider,
  ThemeProvider,
  useAccent,
  useTheme,
  type AccentState,
  type ThemeState,
} from '../../src/theme';
import { installSystemScheme, resetDocumentAppearance, type SystemScheme } from '../support/media';

const root = document.documentElement;

let theme: ThemeState;
let accent: AccentState;
function Probe() {
  theme = useTheme();
  accent = useAccent();
  return null;
}

function mount() {
  return render(
    <AppearanceProvider>
      <Probe />
    </AppearanceProvider>,
  );
}

let system: SystemScheme;
beforeEach(() => {
  system = installSystemScheme(false);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  resetDocumentAppearance();
});

describe('theme state', () => {
  it('with nothing stored follows the system, live, and stores nothing', () => {
    system.set(true);
    mount();
    expect(theme.mode).toBe('system');
    expect(root.getAttribute('data-theme')).toBe('dark');
    act(() => system.set(false));
    expect(theme.resolved).toBe('light');
    expect(root.getAttribute('data-theme')).toBe('light');
    expect(localStorage.getItem('qel.theme')).toBeNull();
  });

  it.each(['Dark', 'auto', ''])('reads a stored %j as "system"', (stored) => {
    localStorage.setItem('qel.theme', stored);
    system.set(true);
    mount();
    expect(theme.mode).toBe('system');
    expect(root.getAttribute('data-theme')).toBe('dark');
  });

  it('in "dark" ignores the system until "system" is chosen, which applies the current scheme at once', () => {
    localStorage.setItem('qel.theme', 'dark');
    mount();
    expect(root.getAttribute('data-theme')).toBe('dark');
    act(() => system.set(true));
    act(() => system.set(false));
    expect(root.getAttribute('data-theme')).toBe('dark');
    act(() => theme.setMode('system'));
    expect(root.getAttribute('data-theme')).toBe('light');
    expect(localStorage.getItem('qel.theme')).toBe('system');
  });

  it('stores a chosen mode under "qel.theme" and keeps it when the write fails', () => {
    mount();
    act(() => theme.setMode('dark'));
    expect(localStorage.getItem('qel.theme')).toBe('dark');
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    act(() => theme.setMode('light'));
    expect(theme.mode).toBe('light');
    expect(root.getAttribute('data-theme')).toBe('light');
  });

  it('reads "system" and the default accent when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    system.set(true);
    mount();
    expect(theme.mode).toBe('system');
    expect(root.getAttribute('data-theme')).toBe('dark');
    expect(accent.accent).toBe('tavrine-amber');
  });
});

describe('accent state', () => {
  it('applies a stored preset and stores a newly chosen one', () => {
    localStorage.setItem('qel.accent', 'rose');
    mount();
    expect(accent.accent).toBe('rose');
    expect(root.getAttribute('data-accent')).toBe('rose');
    act(() => accent.setAccent('plum'));
    expect(root.getAttribute('data-accent')).toBe('plum');
    expect(localStorage.getItem('qel.accent')).toBe('plum');
  });

  it('reads an id the table lacks as the default and leaves the stored value alone', () => {
    localStorage.setItem('qel.accent', 'blue');
    root.setAttribute('data-accent', 'blue'); // as the first-paint script left it
    mount();
    expect(accent.accent).toBe('tavrine-amber');
    expect(root.getAttribute('data-accent')).toBe('tavrine-amber');
    expect(localStorage.getItem('qel.accent')).toBe('blue');
  });

  it('refuses an id the table lacks: no change of accent, attribute or storage', () => {
    localStorage.setItem('qel.accent', 'teal');
    mount();
    act(() => accent.setAccent('crimson'));
    expect(accent.accent).toBe('teal');
    expect(root.getAttribute('data-accent')).toBe('teal');
    expect(localStorage.getItem('qel.accent')).toBe('teal');
  });

  it('and the theme never change each other', () => {
    mount();
    act(() => accent.setAccent('plum'));
    act(() => theme.setMode('dark'));
    expect([accent.accent, root.getAttribute('data-accent')]).toEqual(['plum', 'plum']);
    act(() => accent.setAccent('moss'));
    expect([theme.mode, root.getAttribute('data-theme')]).toEqual(['dark', 'dark']);
  });
});

describe('state holders outside their provider', () => {
  it('fail at once, naming the missing holder', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const ThemeOnly = () => (useTheme(), null);
    const AccentOnly = () => (useAccent(), null);
    expect(() => render(<AccentProvider><ThemeOnly /></AccentProvider>)).toThrow(/ThemeProvider/);
    expect(() => render(<ThemeProvider><AccentOnly /></ThemeProvider>)).toThrow(/AccentProvider/);
  });
});

describe('AccentPicker', () => {
  function mountPicker() {
    render(
      <AppearanceProvider>
        <button>before</button>
        <AccentPicker />
        <button>after</button>
        <Probe />
      </AppearanceProvider>,
    );
  }

  it('offers every preset by name, in table order, with the current one checked', () => {
    localStorage.setItem('qel.accent', 'cyan');
    mountPicker();
    const group = screen.getByRole('radiogroup', { name: 'Accent color' });
    const radios = screen.getAllByRole('radio');
    expect(group.contains(radios[0]!)).toBe(true);
    expect(radios.map((r) => r.getAttribute('value'))).toEqual(ACCENT_PRESETS.map((p) => p.id));
    expect(screen.getByRole('radio', { name: 'Cyan' })).toHaveProperty('checked', true);
    expect(radios.filter((r) => (r as HTMLInputElement).checked)).toHaveLength(1);
  });

  it('is one Tab stop whose arrow keys change the accent as they move', async () => {
    const user = userEvent.setup();
    mountPicker();
    await user.click(screen.getByRole('button', { name: 'before' }));
    await user.tab();
    expect(document.activeElement).toBe(screen.getByRole('radio', { name: 'Tavrine Amber' }));
    await user.keyboard('{ArrowRight}');
    expect(accent.accent).toBe('ember');
    expect(localStorage.getItem('qel.accent')).toBe('ember');
    await user.keyboard('{ArrowLeft}');
    expect(accent.accent).toBe('tavrine-amber');
    await user.tab();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'after' }));
  });

  it('applies a clicked option at once; the selected one changes nothing', async () => {
    const user = userEvent.setup();
    mountPicker();
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    await user.click(screen.getByText('Tavrine Amber'));
    expect(setItem).not.toHaveBeenCalled();
    await user.click(screen.getByText('Violet'));
    expect(accent.accent).toBe('violet');
    expect(root.getAttribute('data-accent')).toBe('violet');
  });
});
