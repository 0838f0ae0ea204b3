import { useLayoutEffect, useRef, type ButtonHTMLAttributes, type MouseEvent, type Ref } from 'react';
import { joinClasses, Spinner } from './Spinner';

export type ButtonVariant = 'primary' | 'accent' | 'default' | 'ghost';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  /** Shows the spinner before the label and disables the button. */
  loading?: boolean;
  ref?: Ref<HTMLButtonElement>;
}

function assign<T>(ref: Ref<T> | undefined, value: T | null): void {
  if (typeof ref === 'function') ref(value);
  else if (ref != null) (ref as { current: T | null }).current = value;
}

export function Button({
  variant = 'default',
  loading = false,
  disabled = false,
  type = 'button',
  className,
  children,
  onClick,
  ref,
  ...rest
}: ButtonProps) {
  const element = useRef<HTMLButtonElement | null>(null);
  // Disabling the focused button drops the keyboard focus to the page's
  // body (a native picker it opened closes onto nothing): a press that made
  // it busy while it had the focus gives the focus back once it is usable,
  // unless the focus went somewhere meanwhile.
  const pressedWithFocus = useRef(false);
  const restore = useRef(false);
  useLayoutEffect(() => {
    if (loading) {
      restore.current = pressedWithFocus.current;
      pressedWithFocus.current = false;
      return;
    }
    const button = element.current;
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (restore.current && lost && button !== null && !button.disabled) button.focus();
    restore.current = false;
  }, [loading, disabled]);

  return (
    <button
      {...rest}
      ref={(node) => {
        element.current = node;
        assign(ref, node);
      }}
      type={type}
      className={joinClasses('ui-button', `ui-button--${variant}`, className)}
      disabled={disabled || loading}
      aria-busy={loading ? 'true' : 'false'}
      onClick={(event: MouseEvent<HTMLButtonElement>) => {
        pressedWithFocus.current = document.activeElement === event.currentTarget;
        onClick?.(event);
      }}
      onBlur={(event) => {
        // Moved away by the person, not by its own busy state.
        if (!event.currentTarget.disabled) pressedWithFocus.current = false;
        rest.onBlur?.(event);
      }}
    >
      {loading ? <Spinner /> : null}
      <span>{children}</span>
    </button>
  );
}
