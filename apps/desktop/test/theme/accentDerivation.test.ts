import { describe, expect, it } from 'vitest';
import { ACCENT_PRESETS, PRESET_COUNT } from '../../src/theme/accentPresets';
import {
  contrastRatio,
  deriveRoles,
  distancesAdmit,
  mix,
  perceptualDistance,
} from '../../src/theme/accentDerivation';
import {
  ACCENT_COLLISION_FLOOR,
  ACCENT_SEPARATION_FLOOR,
  STATUS_AUTHORITIES,
  THEME_SURFACES,
} from '../../src/theme/palette';

describe('the accent table is what the derivation rule gives', () => {
  it('has eight presets with distinct ids', () => {
    expect(ACCENT_PRESETS).toHaveLength(PRESET_COUNT);
    expect(new Set(ACCENT_PRESETS.map((p) => p.id)).size).toBe(PRESET_COUNT);
  });

  for (const preset of ACCENT_PRESETS) {
    for (const theme of ['light', 'dark'] as const) {
      it(`${preset.id} in the ${theme} theme`, () => {
        const derived = deriveRoles(preset.accent, theme);
        expect(derived.ok).toBe(true);
        if (derived.ok) expect(derived.roles).toEqual(preset[theme]);
      });
    }
  }
});

describe('the derivation rule', () => {
  it('mixes per channel with halves going up', () => {
    expect(mix('#000000', '#ffffff', 50)).toBe('#808080'); // 127.5 rounds up
    expect(mix('#ffae00', '#f2f4f7', 0)).toBe('#ffae00');
    expect(mix('#ffae00', '#f2f4f7', 100)).toBe('#f2f4f7');
  });

  it('walks amber on the light theme 46 percent toward coal for text and 28 for the ring', () => {
    const derived = deriveRoles('#ffae00', 'light');
    expect(derived).toMatchObject({ ok: true, textStep: 46, ringStep: 28 });
    if (derived.ok) expect([derived.roles.text, derived.roles.ring]).toEqual(['#8f6509', '#bb8106']);
  });

  it('leaves amber itself as text and ring on the dark theme', () => {
    expect(deriveRoles('#ffae00', 'dark')).toMatchObject({
      ok: true,
      textStep: 0,
      ringStep: 0,
      roles: { text: '#ffae00', ring: '#ffae00' },
    });
  });

  it('refuses a crimson that no ink can sit on', () => {
    expect(deriveRoles('#d6336c', 'light')).toEqual({ ok: false, refusedAt: 'ink' });
    expect(deriveRoles('#d6336c', 'dark')).toEqual({ ok: false, refusedAt: 'ink' });
  });

  it('keeps every role above its contrast floor', () => {
    for (const preset of ACCENT_PRESETS) {
      for (const theme of ['light', 'dark'] as const) {
        const roles = preset[theme];
        const surface = THEME_SURFACES[theme];
        for (const fill of [preset.accent, roles.hover, roles.pressed]) {
          expect(contrastRatio(roles.onAccent, fill)).toBeGreaterThanOrEqual(4.5);
        }
        expect(contrastRatio(surface.ink, roles.soft)).toBeGreaterThanOrEqual(4.5);
        expect(contrastRatio(roles.text, surface.page)).toBeGreaterThanOrEqual(4.5);
        expect(contrastRatio(roles.ring, surface.page)).toBeGreaterThanOrEqual(3);
        expect(contrastRatio(roles.ring, surface.raised)).toBeGreaterThanOrEqual(3);
      }
    }
  });
});

describe('the distances that admit a preset', () => {
  const statuses = (['light', 'dark'] as const).flatMap((t) => Object.values(STATUS_AUTHORITIES[t]));
  const bases = ACCENT_PRESETS.map((p) => p.accent);

  it('reach their floors exactly: amber against the dark warning, teal against moss', () => {
    expect(perceptualDistance('#ffae00', '#f59e0b')).toBe(ACCENT_COLLISION_FLOOR);
    expect(perceptualDistance('#0ca678', '#5c940d')).toBe(ACCENT_SEPARATION_FLOOR);
    const collisions = bases.flatMap((b) => statuses.map((s) => perceptualDistance(b, s)));
    expect(Math.min(...collisions)).toBe(ACCENT_COLLISION_FLOOR);
    const separations = bases.flatMap((a, i) => bases.slice(i + 1).map((b) => perceptualDistance(a, b)));
    expect(Math.min(...separations)).toBe(ACCENT_SEPARATION_FLOOR);
  });

  it('admit every preset and refuse one too close to a status colour or a preset', () => {
    for (const base of bases) expect(distancesAdmit(base, bases)).toBe(true);
    expect(distancesAdmit('#f06060', bases)).toBe(false); // next to the dark danger
    expect(distancesAdmit('#0ca87a', bases)).toBe(false); // next to teal
  });
});
