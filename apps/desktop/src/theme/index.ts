export { AccentPicker } from './AccentPicker';
export { AccentProvider, useAccent, type AccentState } from './AccentProvider';
export { ACCENT_PRESETS, DEFAULT_ACCENT_ID, PRESET_COUNT, findPreset } from './accentPresets';
export type { AccentPreset, AccentRoles } from './accentPresets';
export { AppearanceProvider } from './AppearanceProvider';
export { THEME_MODES, ThemeProvider, useTheme, isThemeMode } from './ThemeProvider';
export type { ResolvedTheme, ThemeMode, ThemeState } from './ThemeProvider';
export { ACCENT_KEY, THEME_KEY } from './storage';
