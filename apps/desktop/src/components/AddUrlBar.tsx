import { useRef, useState, type ClipboardEvent, type FormEvent } from 'react';
import { trimText, validateUrlInput } from '@qel/protocol';
import { Button } from '@qel/ui';
import { useFocusKeeper } from './focusKeeper';

export const ADD_URL_INPUT_ID = 'add-url-input';
const ERROR_ID = 'add-url-error';

export interface AddUrlBarProps {
  adding: boolean;
  /** The native side's message for the last failed add. */
  nativeError: string | null;
  /** Adds into the default folder; not waited for. */
  onSubmit: (url: string) => void;
  onDismissError: () => void;
  /** True once a download was created; false when the picker was cancelled or the add refused. */
  onSaveTo: (url: string) => Promise<boolean>;
  /** Opens batch intake with this text, exactly as given. */
  onAddMany: (text: string) => void;
  onCollect: () => void;
}

/** A text with a line break in it, once its ends are trimmed, holds more than one address. */
export function isMultiLine(text: string): boolean {
  return /[\r\n]/.test(trimText(text));
}

/**
 * The form for one address. Its check only helps the person typing: the
 * native side validates again and its refusal shows here.
 */
export function AddUrlBar({ adding, nativeError, onSubmit, onDismissError, onSaveTo, onAddMany, onCollect }: AddUrlBarProps) {
  const [text, setText] = useState('');
  const [touched, setTouched] = useState(false);
  // Add empties the field, which disables it: the keyboard goes to the field
  // for the next address instead of to the page.
  const form = useRef<HTMLFormElement>(null);
  const input = useRef<HTMLInputElement>(null);
  useFocusKeeper(form, () => input.current);

  const validation = validateUrlInput(text);
  const blank = trimText(text) === '';
  const error = touched && !validation.ok ? validation.reason : nativeError;

  const clear = () => {
    setText('');
    setTouched(false);
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    setTouched(true);
    if (!validation.ok) return;
    // Not waited for: a refusal arrives later under the emptied field.
    onSubmit(trimText(text));
    clear();
  };

  const saveTo = async () => {
    setTouched(true);
    if (!validation.ok) return;
    if (await onSaveTo(trimText(text))) clear();
  };

  const paste = (event: ClipboardEvent<HTMLInputElement>) => {
    const pasted = event.clipboardData.getData('text/plain');
    if (!isMultiLine(pasted)) return;
    // A single-line field would run the lines together into one unusable address.
    event.preventDefault();
    onAddMany(pasted);
  };

  return (
    <form className="add-url" noValidate onSubmit={submit} ref={form}>
      <div className="add-url__field">
        <label htmlFor={ADD_URL_INPUT_ID} className="ui-visually-hidden">
          Download URL
        </label>
        <input
          ref={input}
          id={ADD_URL_INPUT_ID}
          className="add-url__input"
          type="url"
          inputMode="url"
          placeholder="Paste an HTTP or HTTPS link…"
          autoComplete="off"
          spellCheck={false}
          value={text}
          aria-invalid={error !== null ? 'true' : undefined}
          aria-describedby={error !== null ? ERROR_ID : undefined}
          onChange={(event) => {
            setText(event.target.value);
            if (nativeError !== null) onDismissError();
          }}
          onBlur={() => {
            // An empty field never nags.
            if (!blank) setTouched(true);
          }}
          onPaste={paste}
        />
        <Button disabled={adding} onClick={() => onAddMany(text)}>
          Add with options…
        </Button>
        <Button disabled={adding} onClick={onCollect}>
          Collect links…
        </Button>
        <Button disabled={blank} onClick={() => void saveTo()}>
          Save to…
        </Button>
        <Button variant="primary" type="submit" disabled={blank} loading={adding}>
          Add
        </Button>
      </div>
      {error !== null ? (
        <p id={ERROR_ID} className="add-url__error" role="alert">
          {error}
        </p>
      ) : null}
    </form>
  );
}
