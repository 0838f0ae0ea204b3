// The keyboard and focus model of a modal dialog: the trigger remembered,
// the focus moved in, the page pinned, Tab kept inside the panel, Escape
// through the Escape stack, and on closing the focus given back.

import { useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { pushEscapeLayer } from './escapeStack';
import { keepFocusWithin } from './focusKeeper';

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'textarea:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  '[tabindex]',
]
  .map((s) => `${s}:not([tabindex="-1"])`)
  .join(', ');

/** The focusable elements inside `container`, in document order. Visually hidden ones count. */
export function focusableWithin(container: Element): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE));
}

// Shared by every dialog of the page: the body stays pinned while any is
// open and gets back, when the last one closes, the inline overflow it had
// before the first one opened.
let openDialogs = 0;
let overflowBeforeFirst = '';

// Where a dialog closing in this very commit gave the focus back: when one
// dialog replaces another in a single step, that is the new one's trigger.
// It is forgotten once the commit is over.
let lastReturnedTo: HTMLElement | null = null;

function remember(returnedTo: HTMLElement): void {
  lastReturnedTo = returnedTo;
  queueMicrotask(() => {
    if (lastReturnedTo === returnedTo) lastReturnedTo = null;
  });
}

export function openDialogCount(): number {
  return openDialogs;
}

function pin(): void {
  if (openDialogs === 0) overflowBeforeFirst = document.body.style.overflow;
  openDialogs += 1;
  document.body.style.overflow = 'hidden';
}

function unpin(): void {
  openDialogs = Math.max(0, openDialogs - 1);
  if (openDialogs === 0) document.body.style.overflow = overflowBeforeFirst;
}

function activeElement(): HTMLElement | null {
  const active = document.activeElement;
  return active instanceof HTMLElement && active !== document.body ? active : null;
}

/** Keeps Tab and Shift+Tab inside `panel`. */
export function trapTab(panel: HTMLElement, event: KeyboardEvent): void {
  if (event.key !== 'Tab') return;
  const items = focusableWithin(panel);
  const active = document.activeElement;
  if (items.length === 0) {
    event.preventDefault();
    panel.focus();
    return;
  }
  const first = items[0]!;
  const last = items[items.length - 1]!;
  const outside = !(active instanceof Node) || !panel.contains(active);
  if (event.shiftKey) {
    // From the panel itself (where a control that went away left the focus)
    // the engine would step back out of the dialog.
    if (active === first || active === panel || outside) {
      event.preventDefault();
      last.focus();
    }
  } else if (active === last || outside) {
    event.preventDefault();
    first.focus();
  }
}

/**
 * Runs the opening steps once, when the dialog appears, and the closing
 * steps once, when it goes. `onClose` may change at every drawing; the
 * latest is called.
 */
export function useModalDialog(panelRef: RefObject<HTMLElement | null>, onClose: () => void): void {
  // Read while drawing, before the dialog's own content can take the focus.
  const [focusedAtOpening] = useState(activeElement);
  const latestClose = useRef(onClose);
  useLayoutEffect(() => {
    latestClose.current = onClose;
  });

  useLayoutEffect(() => {
    const panel = panelRef.current;
    if (!panel) return undefined;

    // A dialog that replaced another was opened from inside it: the trigger
    // is where that one gave the focus back.
    const trigger =
      focusedAtOpening && !focusedAtOpening.isConnected && lastReturnedTo?.isConnected
        ? lastReturnedTo
        : focusedAtOpening;

    const active = document.activeElement;
    if (!(active instanceof Node) || !panel.contains(active)) {
      (focusableWithin(panel)[0] ?? panel).focus();
    }

    pin();
    // A control that disables itself while it works, or goes away, leaves
    // the focus on the panel rather than on the page behind it.
    const stopKeeping = keepFocusWithin(panel);
    const onKeyDown = (event: KeyboardEvent) => trapTab(panel, event);
    document.addEventListener('keydown', onKeyDown, true);
    const popEscape = pushEscapeLayer(() => latestClose.current());

    return () => {
      stopKeeping();
      popEscape();
      document.removeEventListener('keydown', onKeyDown, true);
      unpin();
      if (trigger?.isConnected) {
        trigger.focus();
        remember(trigger);
      }
    };
    // The opening steps never repeat while the dialog stays open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
