// Keeps the keyboard inside a region when the control that holds it stops
// being usable: a button that disables itself while its call runs, or one
// that the answer takes away. The engine drops the focus to the page, where
// the next Tab starts again from the top; here it goes to the region's
// holder instead (the region itself by default, focusable by script), and
// back to the control once the control is enabled again, unless the person
// has moved on meanwhile.

import { useEffect, type RefObject } from 'react';

function unusable(element: HTMLElement): boolean {
  return !element.isConnected || element.matches(':disabled');
}

function onThePage(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body;
}

/** Starts keeping the focus inside `region`; the returned call stops it. */
export function keepFocusWithin(region: HTMLElement, holderOf: () => HTMLElement | null = () => region): () => void {
  let stopped = false;
  // The control that lost the focus, while the holder keeps it in its place.
  let dropped: HTMLElement | null = null;
  let holder: HTMLElement | null = null;

  const onFocusOut = (event: FocusEvent) => {
    const left = event.target;
    if (event.relatedTarget !== null || !(left instanceof HTMLElement)) return;
    // Looked at once the engine has moved the focus: a press elsewhere on the
    // page or the window losing the focus leaves the control usable.
    queueMicrotask(() => {
      if (stopped || !onThePage() || !unusable(left)) return;
      const next = holderOf();
      if (next === null || !next.isConnected) return;
      dropped = left.isConnected ? left : null;
      holder = next;
      next.focus({ preventScroll: true });
    });
  };
  const movedOn = () => {
    dropped = null;
    holder = null;
  };
  const onFocusIn = (event: FocusEvent) => {
    if (event.target !== holder) movedOn();
  };
  const observer = new MutationObserver(() => {
    const control = dropped;
    if (control === null || control.matches(':disabled')) return;
    dropped = null;
    const active = document.activeElement;
    if (!control.isConnected || (active !== holder && !onThePage())) return;
    control.focus();
  });

  region.addEventListener('focusout', onFocusOut);
  region.addEventListener('focusin', onFocusIn);
  // Typing into a holder that is a field of its own is moving on as well.
  region.addEventListener('keydown', movedOn, true);
  region.addEventListener('pointerdown', movedOn, true);
  region.addEventListener('input', movedOn, true);
  observer.observe(region, { subtree: true, attributes: true, attributeFilter: ['disabled'] });
  return () => {
    stopped = true;
    observer.disconnect();
    region.removeEventListener('focusout', onFocusOut);
    region.removeEventListener('focusin', onFocusIn);
    region.removeEventListener('keydown', movedOn, true);
    region.removeEventListener('pointerdown', movedOn, true);
    region.removeEventListener('input', movedOn, true);
  };
}

/** `keepFocusWithin` for the element of `regionRef` while it is drawn. */
export function useFocusKeeper(regionRef: RefObject<HTMLElement | null>, holderOf?: () => HTMLElement | null): void {
  useEffect(() => {
    const region = regionRef.current;
    if (region === null) return undefined;
    return keepFocusWithin(region, holderOf);
    // The region and its holder are fixed for the element's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

/** Whether the keyboard focus was dropped: on the page, or kept by `holder` for a control that lost it. */
export function focusDropped(holder: Element | null): boolean {
  return onThePage() || (holder !== null && document.activeElement === holder);
}
