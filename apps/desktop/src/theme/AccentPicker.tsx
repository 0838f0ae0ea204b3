import { ACCENT_PRESETS } from './accentPresets';
import { useAccent } from './AccentProvider';

/**
 * A native radio group: one Tab stop, arrow keys between options (each
 * selecting as it moves), a selected state assistive technology reports, and
 * a label that makes the swatch clickable. Every option carries its name.
 */
export function AccentPicker() {
  const { accent, setAccent } = useAccent();
  return (
    <div className="accents" role="radiogroup" aria-label="Accent color">
      {ACCENT_PRESETS.map((preset) => {
        const id = `accent-${preset.id}`;
        return (
          <label key={preset.id} className="accents__option" htmlFor={id}>
            <input
              id={id}
              type="radio"
              name="accent"
              value={preset.id}
              className="ui-visually-hidden accents__input"
              checked={preset.id === accent}
              onChange={() => setAccent(preset.id)}
            />
            <span className="accents__box">
              <span className="accents__swatch" aria-hidden="true" style={{ backgroundColor: preset.accent }} />
              <span className="accents__name">{preset.label}</span>
            </span>
          </label>
        );
      })}
    </div>
  );
}
