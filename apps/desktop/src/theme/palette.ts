// The palette's fixed colours and the constants of the accent derivation
// rule (accentDerivation.ts).

export const COAL = '#0b0f14';
export const WHITE = '#f2f4f7';

export type ThemeName = 'light' | 'dark';

export interface ThemeSurface {
  readonly page: string;
  readonly raised: string;
  readonly ink: string;
  /** The colour that accent text and rings walk toward until they are legible. */
  readonly walkToward: string;
}

export const THEME_SURFACES: Readonly<Record<ThemeName, ThemeSurface>> = {
  light: { page: '#f2f4f7', raised: '#ffffff', ink: COAL, walkToward: COAL },
  dark: { page: '#0b0f14', raised: '#1a1f26', ink: WHITE, walkToward: WHITE },
};

export interface StatusColours {
  readonly danger: string;
  readonly success: string;
  readonly warning: string;
  readonly info: string;
}

/** The status colours an accent must not imitate. */
export const STATUS_AUTHORITIES: Readonly<Record<ThemeName, StatusColours>> = {
  light: { danger: '#c83b3c', success: '#198042', warning: '#97650f', info: '#326dcd' },
  dark: { danger: '#f06262', success: '#22c55e', warning: '#f59e0b', info: '#5190f6' },
};

export const HOVER_STEP = 14;
export const PRESSED_STEP = 28;
export const DERIVATIVES_PER_PRESET = 5;
export const ACCENT_COLLISION_FLOOR = 43;
export const ACCENT_SEPARATION_FLOOR = 97;
