import type { ReactNode } from 'react';

/** Text for assistive technology only: clipped, never removed from the tree. */
export function VisuallyHidden({ children }: { children?: ReactNode }) {
  return <span className="ui-visually-hidden">{children}</span>;
}
