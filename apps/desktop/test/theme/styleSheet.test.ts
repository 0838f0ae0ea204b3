import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { ACCENT_PRESETS, DEFAULT_ACCENT_ID, findPreset } from '../../src/theme/accentPresets';

const read = (path: string) => readFileSync(join(import.meta.dirname, '../..', path), 'utf8');

// Declarations of each rule whose selector is exactly `selector`.
function rule(css: string, selector: string): Record<string, string> {
  const found: Record<string, string> = {};
  const stripped = css.replace(/\/\*[\s\S]*?\*\//g, '');
  for (const m of stripped.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    if (m[1]!.trim() !== selector) continue;
    for (const d of m[2]!.split(';')) {
      const [name, ...value] = d.split(':');
      if (name && value.length) found[name.trim()] = value.join(':').trim();
    }
  }
  return found;
}

const ROLE_VARIABLES = {
  '--accent-hover': 'hover',
  '--accent-pressed': 'pressed',
  '--accent-contrast': 'onAccent',
  '--accent-soft': 'soft',
  '--accent-text': 'text',
  '--focus-ring': 'ring',
} as const;

function accentVariables(preset: (typeof ACCENT_PRESETS)[number], theme: 'light' | 'dark') {
  const vars: Record<string, string> = { '--accent': preset.accent };
  for (const [variable, role] of Object.entries(ROLE_VARIABLES)) vars[variable] = preset[theme][role];
  return vars;
}

describe('the style sheet and the accent table', () => {
  const accents = read('src/styles/accents.css');
  const tokens = read('src/styles/tokens.css');

  it.each(ACCENT_PRESETS.map((p) => [p.id, p] as const))('carry the same colours for %s', (id, preset) => {
    expect(rule(accents, `:root[data-accent='${id}']`)).toEqual(accentVariables(preset, 'light'));
    expect(rule(accents, `:root[data-theme='dark'][data-accent='${id}']`)).toEqual(accentVariables(preset, 'dark'));
  });

  it('give the plain light and dark rules the default accent', () => {
    const amber = findPreset(DEFAULT_ACCENT_ID)!;
    const pick = (decls: Record<string, string>) =>
      Object.fromEntries(Object.keys(accentVariables(amber, 'light')).map((k) => [k, decls[k]]));
    expect(pick(rule(tokens, ':root'))).toEqual(accentVariables(amber, 'light'));
    expect(pick(rule(tokens, ":root[data-theme='dark']"))).toEqual(accentVariables(amber, 'dark'));
  });

  it('paint the first frame in the page background of each theme', () => {
    const page = read('index.html');
    const inline = /<style[^>]*>([\s\S]*?)<\/style>/.exec(page)![1]!;
    expect(rule(inline, ':root').background).toBe(rule(tokens, ':root')['--bg']);
    expect(rule(inline, ":root[data-theme='dark']").background).toBe(rule(tokens, ":root[data-theme='dark']")['--bg']);
    expect(inline).toMatch(/@media \(prefers-color-scheme: dark\)\s*\{\s*:root:not\(\[data-theme\]\)\s*\{[^}]*#0b0f14/);
  });
});
