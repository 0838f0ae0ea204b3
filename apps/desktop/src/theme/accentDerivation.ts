// The rule that produced every colour of the accent table, and the gate a
// further preset must pass. The running interface never calls it: the table
// and the style sheet carry the results.

import type { AccentRoles } from './accentPresets';
import {
  ACCENT_COLLISION_FLOOR,
  ACCENT_SEPARATION_FLOOR,
  COAL,
  HOVER_STEP,
  PRESSED_STEP,
  STATUS_AUTHORITIES,
  THEME_SURFACES,
  WHITE,
  type ThemeName,
} from './palette';

type Rgb = readonly [number, number, number];

function parseHex(colour: string): Rgb {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour);
  if (!m) throw new Error(`not a #rrggbb colour: ${colour}`);
  return [parseInt(m[1]!, 16), parseInt(m[2]!, 16), parseInt(m[3]!, 16)];
}

function toHex(rgb: Rgb): string {
  return '#' + rgb.map((c) => c.toString(16).padStart(2, '0')).join('');
}

/** `a` mixed `percent` toward `b`, per channel, halves rounded up. */
export function mix(a: string, b: string, percent: number): string {
  const from = parseHex(a);
  const to = parseHex(b);
  // Whole-number arithmetic, so a half is exactly a half.
  const channel = (i: 0 | 1 | 2) => {
    const scaled = from[i] * (100 - percent) + to[i] * percent;
    return Math.min(255, Math.max(0, Math.floor((scaled + 50) / 100)));
  };
  return toHex([channel(0), channel(1), channel(2)]);
}

function linear(channel: number): number {
  const c = channel / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

export function relativeLuminance(colour: string): number {
  const [r, g, b] = parseHex(colour);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

/** The WCAG 2.x contrast ratio of two colours. */
export function contrastRatio(a: string, b: string): number {
  const la = relativeLuminance(a);
  const lb = relativeLuminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

/** Coal unless white contrasts more with the base (a tie gives coal). */
export function inkFor(base: string): string {
  return contrastRatio(COAL, base) >= contrastRatio(WHITE, base) ? COAL : WHITE;
}

export function awayFromInk(ink: string): string {
  return ink === COAL ? WHITE : COAL;
}

/** The first mixture of `base` toward `toward` in 2-percent steps (0 first) that passes. */
export function walkUntil(
  base: string,
  toward: string,
  passes: (colour: string) => boolean,
): { colour: string; percent: number } | null {
  for (let percent = 0; percent <= 100; percent += 2) {
    const colour = mix(base, toward, percent);
    if (passes(colour)) return { colour, percent };
  }
  return null;
}

export type Derivation =
  | { readonly ok: true; readonly roles: AccentRoles; readonly textStep: number; readonly ringStep: number }
  | { readonly ok: false; readonly refusedAt: 'ink' | 'soft' | 'text' | 'ring' };

/** The roles of `base` in one theme, or the step that refuses it. */
export function deriveRoles(base: string, theme: ThemeName): Derivation {
  const surface = THEME_SURFACES[theme];
  const ink = inkFor(base);
  if (contrastRatio(ink, base) < 4.5) return { ok: false, refusedAt: 'ink' };
  const away = awayFromInk(ink);
  const hover = mix(base, away, HOVER_STEP);
  const pressed = mix(base, away, PRESSED_STEP);
  const soft = mix(base, surface.page, 88);
  if (contrastRatio(surface.ink, soft) < 4.5) return { ok: false, refusedAt: 'soft' };
  const text = walkUntil(base, surface.walkToward, (c) => contrastRatio(c, surface.page) >= 4.5);
  if (!text) return { ok: false, refusedAt: 'text' };
  const ring = walkUntil(
    base,
    surface.walkToward,
    (c) => contrastRatio(c, surface.page) >= 3 && contrastRatio(c, surface.raised) >= 3,
  );
  if (!ring) return { ok: false, refusedAt: 'ring' };
  return {
    ok: true,
    roles: { onAccent: ink, hover, pressed, soft, text: text.colour, ring: ring.colour },
    textStep: text.percent,
    ringStep: ring.percent,
  };
}

function oklab(colour: string): readonly [number, number, number] {
  const [r, g, b] = parseHex(colour).map(linear) as unknown as Rgb;
  const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return [
    0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s,
    1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s,
    0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s,
  ];
}

/** ΔEOK × 1000, rounded: the Euclidean distance of two colours in OKLab. */
export function perceptualDistance(a: string, b: string): number {
  const p = oklab(a);
  const q = oklab(b);
  return Math.round(1000 * Math.hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]));
}

/** Whether a base keeps its distance from every status colour and every other preset. */
export function distancesAdmit(base: string, others: readonly string[]): boolean {
  const statuses = (['light', 'dark'] as const).flatMap((t) => Object.values(STATUS_AUTHORITIES[t]));
  return (
    statuses.every((s) => perceptualDistance(base, s) >= ACCENT_COLLISION_FLOOR) &&
    others.every((o) => o === base || perceptualDistance(base, o) >= ACCENT_SEPARATION_FLOOR)
  );
}
