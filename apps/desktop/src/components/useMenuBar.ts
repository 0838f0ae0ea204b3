// The keyboard and pointer model of a menu bar (WAI-ARIA menubar): one Tab
// stop on the active top-level button, arrow keys across and within menus,
// Escape and Tab out, and a press outside closing the open menu. Looks are
// the style sheet's; MenuBar draws the roles and classes.

import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type FocusEvent,
  type KeyboardEvent,
  type MouseEvent,
  type RefObject,
} from 'react';

export interface MenuAction {
  id: string;
  label: string;
  /** Secondary text at the item's right: a shortcut, a count, where it leads. */
  detail?: string | undefined;
  action?: (() => void) | undefined;
  /** Drawn and announced as unavailable, still reachable by keyboard. */
  disabled?: boolean | undefined;
  /** Present: a radio item reporting its own state. */
  checked?: boolean | undefined;
  separatorBefore?: boolean | undefined;
}

export interface MenuDefinition {
  id: string;
  label: string;
  /** The button's name where the visible word is too short to stand alone. */
  accessibleLabel?: string | undefined;
  items: readonly MenuAction[];
}

export function isActionable(item: MenuAction): boolean {
  return !item.disabled && item.action !== undefined;
}

type End = 'first' | 'last';

interface Open {
  readonly id: string;
  readonly end: End;
  // Counts openings, so that focus is placed once per opening and never
  // again when the owner redraws an open menu.
  readonly seq: number;
}

const ITEM_SELECTOR = '[role="menuitem"], [role="menuitemradio"]';

function itemsOf(popup: Element | null): HTMLElement[] {
  return popup ? Array.from(popup.querySelectorAll<HTMLElement>(ITEM_SELECTOR)) : [];
}

export interface MenuBarModel {
  rootRef: RefObject<HTMLDivElement | null>;
  openId: string | null;
  active: number;
  buttonProps(index: number): {
    ref: (el: HTMLButtonElement | null) => void;
    tabIndex: number;
    'aria-expanded': boolean;
    onKeyDown: (e: KeyboardEvent) => void;
    onClick: (e: MouseEvent) => void;
    onFocus: (e: FocusEvent) => void;
  };
  menuRef(index: number): (el: HTMLDivElement | null) => void;
  itemProps(
    menuIndex: number,
    item: MenuAction,
  ): {
    tabIndex: -1;
    onKeyDown: (e: KeyboardEvent) => void;
    onClick: (e: MouseEvent) => void;
  };
}

export function useMenuBar(menus: readonly MenuDefinition[]): MenuBarModel {
  const [open, setOpen] = useState<Open | null>(null);
  const [active, setActive] = useState(0);
  const rootRef = useRef<HTMLDivElement | null>(null);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const popups = useRef<(HTMLDivElement | null)[]>([]);
  const seq = useRef(0);
  const count = menus.length;
  // The menus arrive anew at every drawing; handlers read the latest.
  const latestMenus = useRef(menus);
  useLayoutEffect(() => {
    latestMenus.current = menus;
  });

  const openMenu = useCallback((index: number, end: End) => {
    const menu = latestMenus.current[index];
    if (!menu) return;
    seq.current += 1;
    setActive(index);
    setOpen({ id: menu.id, end, seq: seq.current });
  }, []);

  const close = useCallback(() => setOpen(null), []);

  const step = useCallback(
    (from: number, by: 1 | -1, isOpen: boolean) => {
      const target = (from + by + count) % count;
      setActive(target);
      if (isOpen) openMenu(target, 'first');
      else buttons.current[target]?.focus();
    },
    [count, openMenu],
  );

  const openIndex = open ? menus.findIndex((m) => m.id === open.id) : -1;

  // Focus goes to the requested end of a menu once per opening.
  const placedSeq = useRef(0);
  useLayoutEffect(() => {
    if (!open || open.seq === placedSeq.current) return;
    placedSeq.current = open.seq;
    const items = itemsOf(popups.current[openIndex] ?? null);
    (open.end === 'first' ? items[0] : items[items.length - 1])?.focus();
  }, [open, openIndex]);

  // A menu whose definition went away is no longer open.
  useEffect(() => {
    if (open && openIndex < 0) setOpen(null);
  }, [open, openIndex]);

  // Only while a menu is open: a press outside the bar closes it.
  const isOpen = open !== null;
  useEffect(() => {
    if (!isOpen) return undefined;
    const onPress = (event: PointerEvent | globalThis.MouseEvent) => {
      const root = rootRef.current;
      if (root && event.target instanceof Node && root.contains(event.target)) return;
      setOpen(null);
    };
    document.addEventListener('mousedown', onPress, true);
    return () => document.removeEventListener('mousedown', onPress, true);
  }, [isOpen]);

  const choose = (item: MenuAction) => {
    if (!isActionable(item)) return;
    // Closed first; the action may then move the focus where it likes.
    setOpen(null);
    item.action?.();
  };

  return {
    rootRef,
    openId: open && openIndex >= 0 ? open.id : null,
    active,
    buttonProps(index) {
      const menu = menus[index]!;
      const expanded = open?.id === menu.id;
      return {
        ref: (el) => {
          buttons.current[index] = el;
        },
        tabIndex: index === active ? 0 : -1,
        'aria-expanded': expanded,
        onFocus: () => setActive(index),
        onClick: () => {
          if (expanded) close();
          else openMenu(index, 'first');
        },
        onKeyDown: (event) => {
          switch (event.key) {
            case 'ArrowRight':
              step(index, 1, open !== null);
              break;
            case 'ArrowLeft':
              step(index, -1, open !== null);
              break;
            case 'ArrowDown':
            case 'Enter':
            case ' ':
              openMenu(index, 'first');
              break;
            case 'ArrowUp':
              openMenu(index, 'last');
              break;
            case 'Escape':
              close();
              break;
            default:
              return;
          }
          event.preventDefault();
        },
      };
    },
    menuRef(index) {
      return (el) => {
        popups.current[index] = el;
      };
    },
    itemProps(menuIndex, item) {
      return {
        tabIndex: -1,
        onClick: () => choose(item),
        onKeyDown: (event) => {
          const items = itemsOf(popups.current[menuIndex] ?? null);
          const at = items.indexOf(event.currentTarget as HTMLElement);
          const n = items.length;
          switch (event.key) {
            case 'ArrowDown':
              items[(at + 1) % n]?.focus();
              break;
            case 'ArrowUp':
              items[(at - 1 + n) % n]?.focus();
              break;
            case 'Home':
              items[0]?.focus();
              break;
            case 'End':
              items[n - 1]?.focus();
              break;
            case 'ArrowRight':
              step(active, 1, true);
              break;
            case 'ArrowLeft':
              step(active, -1, true);
              break;
            case 'Escape':
              close();
              buttons.current[active]?.focus();
              break;
            case 'Tab':
              // The browser moves on from the bar's one Tab stop, so the
              // focus leaves the bar in either direction.
              buttons.current[active]?.focus();
              close();
              return;
            default:
              return;
          }
          event.preventDefault();
        },
      };
    },
  };
}
