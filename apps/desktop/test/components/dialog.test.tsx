import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Dialog } from '../../src/components/Dialog';
import { useEscapeLayer } from '../../src/components/escapeStack';
import { openDialogCount } from '../../src/components/useModalDialog';

afterEach(() => {
  cleanup();
  document.body.style.overflow = '';
});

// A page with a trigger button that opens the dialog given by `content`.
function Page({
  content,
  footer,
  startOpen = false,
}: {
  content?: (close: () => void) => ReactNode;
  footer?: ReactNode;
  startOpen?: boolean;
}) {
  const [open, setOpen] = useState(startOpen);
  return (
    <main>
      <button onClick={() => setOpen(true)}>Open</button>
      <button>Elsewhere</button>
      {open ? (
        <Dialog title="Example" onClose={() => setOpen(false)} footer={footer}>
          {content?.(() => setOpen(false))}
        </Dialog>
      ) : null}
    </main>
  );
}

const three = () => (
  <>
    <input aria-label="First field" />
    <button>Middle</button>
  </>
);

describe('the dialog frame', () => {
  it('renders at the end of the body, named by its title, with only the regions it was given', async () => {
    render(<Page startOpen content={() => <p>Body</p>} />);
    const dialog = screen.getByRole('dialog', { name: 'Example' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.getAttribute('aria-describedby')).toBeNull();
    expect(document.body.lastElementChild).toBe(dialog.parentElement);
    expect(dialog.parentElement?.getAttribute('role')).toBe('presentation');
    expect(screen.getByRole('heading', { level: 2, name: 'Example' })).toBeTruthy();
    expect(dialog.querySelector('.dialog__footer, .dialog__nav, .dialog__dock')).toBeNull();
    expect(dialog.className).toBe('dialog');
  });

  it('moves the focus to the close button when nothing inside has it', () => {
    render(<Page startOpen content={three} />);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Close' }));
  });

  it('focuses the panel itself when it holds nothing focusable, and Tab keeps it there', async () => {
    function Bare() {
      return (
        <Dialog title="Bare" onClose={() => {}}>
          <p>Nothing to press</p>
        </Dialog>
      );
    }
    render(<Bare />);
    // Even the close button is gone from this one.
    const dialog = screen.getByRole('dialog');
    dialog.querySelector('.dialog__close')?.setAttribute('disabled', '');
    dialog.focus();
    await userEvent.tab();
    expect(document.activeElement).toBe(dialog);
    await userEvent.tab({ shift: true });
    expect(document.activeElement).toBe(dialog);
  });

  describe('keeps Tab inside the panel', () => {
    // Focus before the key, the key, focus after: Close, First field, Middle, Done.
    it.each([
      ['Done', 'Tab', 'Close'],
      ['Close', 'Shift+Tab', 'Done'],
      ['Close', 'Tab', 'First field'],
      ['Middle', 'Shift+Tab', 'First field'],
      ['Elsewhere', 'Tab', 'Close'],
      ['Elsewhere', 'Shift+Tab', 'Done'],
      // Where a control that went away left the focus.
      ['the panel', 'Tab', 'Close'],
      ['the panel', 'Shift+Tab', 'Done'],
    ])('from %s, %s goes to %s', async (from, key, to) => {
      render(<Page startOpen content={three} footer={<button>Done</button>} />);
      const named = (name: string) =>
        name === 'First field'
          ? screen.getByRole('textbox', { name })
          : name === 'the panel'
            ? screen.getByRole('dialog')
            : screen.getByRole('button', { name });
      named(from).focus();
      await userEvent.tab({ shift: key === 'Shift+Tab' });
      expect(document.activeElement).toBe(named(to));
    });
  });

  it('gives the focus back to its trigger, also after its content focused a field of its own', async () => {
    function Focusing() {
      const ref = useRef<HTMLInputElement>(null);
      useEffect(() => ref.current?.focus(), []);
      return <input ref={ref} aria-label="Time" />;
    }
    render(<Page content={() => <Focusing />} />);
    const trigger = screen.getByRole('button', { name: 'Open' });
    await userEvent.click(trigger);
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Time' }));
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it('moves the focus nowhere when its trigger has gone', async () => {
    function Vanishing() {
      const [trigger, setTrigger] = useState(true);
      const [open, setOpen] = useState(false);
      return (
        <>
          {trigger ? <button onClick={() => setOpen(true)}>Row</button> : null}
          {open ? (
            <Dialog title="Details" onClose={() => setOpen(false)}>
              <button onClick={() => setTrigger(false)}>Remove</button>
            </Dialog>
          ) : null}
        </>
      );
    }
    render(<Vanishing />);
    await userEvent.click(screen.getByRole('button', { name: 'Row' }));
    await userEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await userEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(document.activeElement).toBe(document.body);
  });

  it('hands a replacing dialog the trigger the replaced one gave the focus back to', async () => {
    function Chain() {
      const [which, setWhich] = useState<'none' | 'collect' | 'add'>('none');
      return (
        <>
          <button onClick={() => setWhich('collect')}>Collect</button>
          {which === 'collect' ? (
            <Dialog title="Collect links" onClose={() => setWhich('none')}>
              <button onClick={() => setWhich('add')}>Add selected</button>
            </Dialog>
          ) : null}
          {which === 'add' ? (
            <Dialog title="Add links" onClose={() => setWhich('none')}>
              <input aria-label="Links" />
            </Dialog>
          ) : null}
        </>
      );
    }
    render(<Chain />);
    const trigger = screen.getByRole('button', { name: 'Collect' });
    await userEvent.click(trigger);
    await userEvent.click(screen.getByRole('button', { name: 'Add selected' }));
    expect(screen.getByRole('dialog', { name: 'Add links' })).toBeTruthy();
    await userEvent.keyboard('{Escape}');
    expect(document.activeElement).toBe(trigger);
  });
});

describe('closing', () => {
  it('Escape, the close button and the backdrop call the latest onClose; a click in the panel does not', async () => {
    const seen: number[] = [];
    function Redrawn() {
      const [n, setN] = useState(0);
      return (
        <Dialog title="Live" onClose={() => seen.push(n)}>
          <button onClick={() => setN((x) => x + 1)}>Tick</button>
        </Dialog>
      );
    }
    render(<Redrawn />);
    await userEvent.click(screen.getByRole('button', { name: 'Tick' }));
    await userEvent.keyboard('{Escape}');
    await userEvent.click(screen.getByRole('button', { name: 'Close' }));
    await userEvent.click(screen.getByRole('dialog'));
    expect(seen).toEqual([1, 1]);
    await userEvent.click(screen.getByRole('presentation'));
    expect(seen).toEqual([1, 1, 1]);
  });

  it('does not close for a press that began in the panel and ended on the backdrop', () => {
    const onClose = vi.fn();
    render(<Dialog title="Drag" onClose={onClose} />);
    const backdrop = screen.getByRole('presentation');
    fireEvent.mouseDown(screen.getByRole('dialog'));
    fireEvent.mouseUp(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('keeps Escape from the page while open, and lets it through once closed', async () => {
    const pageEscape = vi.fn();
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && pageEscape();
    document.addEventListener('keydown', onKey);
    try {
      render(<Page startOpen content={three} />);
      await userEvent.keyboard('{Escape}');
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(pageEscape).not.toHaveBeenCalled();
      await userEvent.keyboard('{Escape}');
      expect(pageEscape).toHaveBeenCalledTimes(1);
    } finally {
      document.removeEventListener('keydown', onKey);
    }
  });

  it('lets an open popup of its content take the first Escape; the second closes the dialog', async () => {
    function Picker() {
      const [open, setOpen] = useState(true);
      useEscapeLayer(() => setOpen(false), open);
      return open ? <div role="listbox" aria-label="Times" /> : null;
    }
    render(<Page startOpen content={() => <Picker />} />);
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(screen.getByRole('dialog')).toBeTruthy();
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('never repeats its opening steps on a redraw: focus and a half-typed value stay', async () => {
    function Owner() {
      const [tick, setTick] = useState(0);
      useEffect(() => {
        const timer = setInterval(() => setTick((t) => t + 1), 5);
        return () => clearInterval(timer);
      }, []);
      return (
        <Dialog title={`Live`} onClose={() => void tick}>
          <input aria-label="Digest" />
          <span>{tick}</span>
        </Dialog>
      );
    }
    render(<Owner />);
    const field = screen.getByRole('textbox', { name: 'Digest' });
    await userEvent.click(field);
    await userEvent.keyboard('ab');
    await act(() => new Promise((r) => setTimeout(r, 40)));
    await userEvent.keyboard('c');
    expect(document.activeElement).toBe(field);
    expect((field as HTMLInputElement).value).toBe('abc');
  });
});

describe('the page pin', () => {
  it('holds while any dialog is open and then restores the overflow the body had before the first', () => {
    document.body.style.overflow = 'clip';
    function Two({ a, b }: { a: boolean; b: boolean }) {
      return (
        <>
          {a ? <Dialog title="A" onClose={() => {}} /> : null}
          {b ? <Dialog title="B" onClose={() => {}} /> : null}
        </>
      );
    }
    const { rerender } = render(<Two a b={false} />);
    expect(document.body.style.overflow).toBe('hidden');
    rerender(<Two a b />);
    expect(openDialogCount()).toBe(2);
    rerender(<Two a={false} b />);
    expect(document.body.style.overflow).toBe('hidden');
    rerender(<Two a={false} b={false} />);
    expect(openDialogCount()).toBe(0);
    expect(document.body.style.overflow).toBe('clip');
  });
});
