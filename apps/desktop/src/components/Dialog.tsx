import { useRef, type MouseEvent, type ReactNode, type SyntheticEvent } from 'react';
import { createPortal } from 'react-dom';
import { joinClasses } from '@qel/ui';
import { useModalDialog } from './useModalDialog';

export interface DialogProps {
  /** The visible heading and the dialog's accessible name. */
  title: string;
  /** Called by Escape, by a click on the backdrop and by the close button; closing is the owner's act. */
  onClose: () => void;
  children?: ReactNode;
  /** A fixed region between the header and the body (navigation that must stay reachable). */
  nav?: ReactNode;
  /** A fixed region between the body and the footer (actions that must never scroll away). */
  actionDock?: ReactNode;
  /** The closing buttons, right-aligned. */
  footer?: ReactNode;
  /** More room, for content that opens a panel of its own. */
  wide?: boolean;
}

const hasContent = (node: ReactNode) => node !== undefined && node !== null && node !== false && node !== '';

// Events inside the dialog stay inside it: the portal would otherwise hand
// them to the owner's own handlers (a row's click, a view's keys).
const keepInside = (event: SyntheticEvent) => event.stopPropagation();

/**
 * The modal dialog every dialog builds on. It draws at the end of the
 * document body: inside the shell, moving the focus into it would let the
 * engine scroll the shell to reveal it.
 */
export function Dialog({ title, onClose, children, nav, actionDock, footer, wide = false }: DialogProps) {
  const panelRef = useRef<HTMLDivElement>(null);
  const pressStartedOnBackdrop = useRef(false);
  useModalDialog(panelRef, onClose);

  const onBackdropDown = (event: MouseEvent) => {
    pressStartedOnBackdrop.current = event.target === event.currentTarget;
  };
  const onBackdropClick = (event: MouseEvent) => {
    event.stopPropagation();
    // A press that began inside the panel (selecting text, say) and ended
    // on the backdrop is not a click on the backdrop.
    if (event.target === event.currentTarget && pressStartedOnBackdrop.current) onClose();
    pressStartedOnBackdrop.current = false;
  };

  return createPortal(
    <div
      className="dialog-backdrop"
      role="presentation"
      onMouseDown={onBackdropDown}
      onClick={onBackdropClick}
      onKeyDown={keepInside}
    >
      <div
        ref={panelRef}
        className={joinClasses('dialog', wide && 'dialog--wide', hasContent(nav) && 'dialog--steady')}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
      >
        <div className="dialog__header">
          <h2 className="dialog__title">{title}</h2>
          <button type="button" className="dialog__close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        {hasContent(nav) ? <div className="dialog__nav">{nav}</div> : null}
        <div className="dialog__body">{children}</div>
        {hasContent(actionDock) ? <div className="dialog__dock">{actionDock}</div> : null}
        {hasContent(footer) ? <footer className="dialog__footer">{footer}</footer> : null}
      </div>
    </div>,
    document.body,
  );
}
