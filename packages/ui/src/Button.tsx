import type { ButtonHTMLAttributes, Ref } from 'react';
import { joinClasses, Spinner } from './Spinner';

export type ButtonVariant = 'primary' | 'accent' | 'default' | 'ghost';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  /** Shows the spinner before the label and disables the button. */
  loading?: boolean;
  ref?: Ref<HTMLButtonElement>;
}

export function Button({
  variant = 'default',
  loading = false,
  disabled = false,
  type = 'button',
  className,
  children,
  ...rest
}: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      className={joinClasses('ui-button', `ui-button--${variant}`, className)}
      disabled={disabled || loading}
      aria-busy={loading ? 'true' : 'false'}
    >
      {loading ? <Spinner /> : null}
      <span>{children}</span>
    </button>
  );
}
