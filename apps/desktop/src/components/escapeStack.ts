// One Escape stack for every layer that Escape closes: dialogs and the
// popups inside them (pickers). Only the innermost layer, the one pushed
// last, receives the press; the press then travels no further, so the
// page's own Escape (clearing the list's selection) never sees it.

import { useEffect, useLayoutEffect, useRef } from 'react';

type Layer = { readonly close: () => void };

const layers: Layer[] = [];

function onKeyDown(event: KeyboardEvent): void {
  if (event.key !== 'Escape') return;
  const top = layers[layers.length - 1];
  if (!top) return;
  // The default action is left alone.
  event.stopPropagation();
  top.close();
}

/** Adds a layer on top; the returned function removes it. */
export function pushEscapeLayer(close: () => void): () => void {
  const layer: Layer = { close };
  if (layers.length === 0) document.addEventListener('keydown', onKeyDown, true);
  layers.push(layer);
  return () => {
    const at = layers.indexOf(layer);
    if (at >= 0) layers.splice(at, 1);
    if (layers.length === 0) document.removeEventListener('keydown', onKeyDown, true);
  };
}

export function escapeLayerCount(): number {
  return layers.length;
}

/**
 * Holds a layer while `active` is true. The latest `onEscape` is called,
 * so an owner may hand a fresh one at every drawing.
 */
export function useEscapeLayer(onEscape: () => void, active = true): void {
  const latest = useRef(onEscape);
  useLayoutEffect(() => {
    latest.current = onEscape;
  });
  useEffect(() => {
    if (!active) return undefined;
    return pushEscapeLayer(() => latest.current());
  }, [active]);
}
