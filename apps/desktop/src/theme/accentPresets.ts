// The closed table of accents. Every colour was derived by the rule in
// accentDerivation.ts and is written out here and in the style sheet
// (styles/accents.css); nothing is computed at run time.

export interface AccentRoles {
  readonly onAccent: string;
  readonly hover: string;
  readonly pressed: string;
  readonly soft: string;
  readonly text: string;
  readonly ring: string;
}

export interface AccentPreset {
  readonly id: string;
  readonly label: string;
  readonly accent: string;
  readonly light: AccentRoles;
  readonly dark: AccentRoles;
}

function preset(
  id: string,
  label: string,
  accent: string,
  ink: { onAccent: string; hover: string; pressed: string },
  light: { soft: string; text: string; ring: string },
  dark: { soft: string; text: string; ring: string },
): AccentPreset {
  return Object.freeze({
    id,
    label,
    accent,
    light: Object.freeze({ ...ink, ...light }),
    dark: Object.freeze({ ...ink, ...dark }),
  });
}

const COAL = '#0b0f14';
const WHITE = '#f2f4f7';

export const ACCENT_PRESETS: readonly AccentPreset[] = Object.freeze([
  preset(
    'tavrine-amber',
    'Tavrine Amber',
    '#ffae00',
    { onAccent: COAL, hover: '#fdb823', pressed: '#fbc245' },
    { soft: '#f4ecd9', text: '#8f6509', ring: '#bb8106' },
    { soft: '#282212', text: '#ffae00', ring: '#ffae00' },
  ),
  preset(
    'ember',
    'Ember',
    '#e8590c',
    { onAccent: COAL, hover: '#e96f2d', pressed: '#eb844e' },
    { soft: '#f1e1db', text: '#bc4a0e', ring: '#e8590c' },
    { soft: '#261813', text: '#e8590c', ring: '#e8590c' },
  ),
  preset(
    'rose',
    'Rose',
    '#e64980',
    { onAccent: COAL, hover: '#e86191', pressed: '#e979a1' },
    { soft: '#f1dfe9', text: '#bf3f6d', ring: '#e64980' },
    { soft: '#251621', text: '#e64980', ring: '#e64980' },
  ),
  preset(
    'plum',
    'Plum',
    '#9c36b5',
    { onAccent: WHITE, hover: '#88319e', pressed: '#732b88' },
    { soft: '#e8ddef', text: '#9c36b5', ring: '#9c36b5' },
    { soft: '#1c1427', text: '#ad5cc2', ring: '#9f3eb8' },
  ),
  preset(
    'violet',
    'Violet',
    '#7048e8',
    { onAccent: WHITE, hover: '#6240ca', pressed: '#5438ad' },
    { soft: '#e2dff5', text: '#7048e8', ring: '#7048e8' },
    { soft: '#17162d', text: '#8564ea', ring: '#734be8' },
  ),
  preset(
    'cyan',
    'Cyan',
    '#1098ad',
    { onAccent: COAL, hover: '#30a5b7', pressed: '#4fb2c2' },
    { soft: '#d7e9ee', text: '#0f7a8b', ring: '#1098ad' },
    { soft: '#0c1f26', text: '#1098ad', ring: '#1098ad' },
  ),
  preset(
    'teal',
    'Teal',
    '#0ca678',
    { onAccent: COAL, hover: '#2cb18a', pressed: '#4cbc9c' },
    { soft: '#d6ebe8', text: '#0c7f5e', ring: '#0ca074' },
    { soft: '#0b2120', text: '#0ca678', ring: '#0ca678' },
  ),
  preset(
    'moss',
    'Moss',
    '#5c940d',
    { onAccent: COAL, hover: '#71a12e', pressed: '#86af4f' },
    { soft: '#e0e8db', text: '#4d7c0e', ring: '#5c940d' },
    { soft: '#151f13', text: '#5c940d', ring: '#5c940d' },
  ),
]);

export const PRESET_COUNT = 8;

export const DEFAULT_ACCENT_ID = 'tavrine-amber';

export function findPreset(id: unknown): AccentPreset | undefined {
  return typeof id === 'string' ? ACCENT_PRESETS.find((p) => p.id === id) : undefined;
}
