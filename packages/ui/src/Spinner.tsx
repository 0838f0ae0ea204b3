export interface SpinnerProps {
  label?: string;
  className?: string;
}

/** A turning ring announced as a status with its label. */
export function Spinner({ label = 'Loading', className }: SpinnerProps) {
  return <span className={joinClasses('ui-spinner', className)} role="status" aria-label={label} />;
}

export function joinClasses(...names: ReadonlyArray<string | false | null | undefined>): string {
  return names.filter((n): n is string => typeof n === 'string' && n !== '').join(' ');
}
