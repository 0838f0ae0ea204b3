import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useEffect, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MenuBar, type MenuDefinition } from '../../src/components/MenuBar';

afterEach(cleanup);

const chosen: string[] = [];
const act_ = (id: string) => () => chosen.push(id);

function menus(counts = 0): MenuDefinition[] {
  return [
    {
      id: 'file',
      label: 'File',
      items: [
        { id: 'add', label: 'Add URL…', action: act_('add') },
        { id: 'queue', label: 'Queue…', action: act_('queue') },
        { id: 'exit', label: 'Exit', action: act_('exit'), separatorBefore: true },
      ],
    },
    {
      id: 'downloads',
      label: 'Downloads',
      items: [
        { id: 'pause', label: 'Pause all', action: act_('pause'), disabled: true },
        { id: 'resume', label: 'Resume queue', action: act_('resume') },
        {
          id: 'remove',
          label: 'Remove completed',
          action: act_('remove'),
          disabled: counts === 0,
          detail: counts > 0 ? String(counts) : undefined,
        },
      ],
    },
    {
      id: 'view',
      label: 'View',
      items: [
        { id: 'light', label: 'Light theme', checked: false, action: act_('light') },
        { id: 'dark', label: 'Dark theme', checked: true, action: act_('dark') },
      ],
    },
    { id: 'help', label: 'Help', accessibleLabel: 'Help and about', items: [{ id: 'about', label: 'About' }] },
  ];
}

function Page({ live = false }: { live?: boolean }) {
  const [n, setN] = useState(0);
  useEffect(() => {
    if (!live) return undefined;
    const t = setInterval(() => setN((x) => x + 1), 5);
    return () => clearInterval(t);
  }, [live]);
  return (
    <>
      <button>Before</button>
      <MenuBar label="Application" menus={menus(n % 3)} />
      <input aria-label="After" />
    </>
  );
}

const button = (name: string) => screen.getByRole('menuitem', { name });
const item = (name: string | RegExp) => {
  const menu = within(screen.getByRole('menu'));
  return menu.queryByRole('menuitem', { name }) ?? menu.getByRole('menuitemradio', { name });
};
const openMenuName = () => screen.queryByRole('menu')?.getAttribute('aria-label') ?? null;
const focusedName = () => {
  const el = document.activeElement as HTMLElement;
  return el.getAttribute('aria-label') ?? el.querySelector('.menu__label')?.textContent ?? el.textContent;
};

describe('menu bar keyboard model', () => {
  // [where the focus starts ("File" = a closed top-level button, "File>Queue…" = an item of the open
  //  File menu), keys, the open menu after, the focused control after]
  it.each([
    ['File', '{ArrowRight}', null, 'Downloads'],
    ['File', '{ArrowLeft}', null, 'Help and about'],
    ['Help and about', '{ArrowRight}', null, 'File'],
    ['File', '{ArrowDown}', 'File', 'Add URL…'],
    ['File', '{Enter}', 'File', 'Add URL…'],
    ['File', ' ', 'File', 'Add URL…'],
    ['File', '{ArrowUp}', 'File', 'Exit'],
    ['File>Add URL…', '{ArrowDown}', 'File', 'Queue…'],
    ['File>Exit', '{ArrowDown}', 'File', 'Add URL…'],
    ['File>Add URL…', '{ArrowUp}', 'File', 'Exit'],
    ['File>Queue…', '{Home}', 'File', 'Add URL…'],
    ['File>Queue…', '{End}', 'File', 'Exit'],
    ['File>Queue…', '{ArrowRight}', 'Downloads', 'Pause all'],
    ['File>Queue…', '{ArrowLeft}', 'Help', 'About'],
    ['Downloads>Pause all', '{ArrowDown}', 'Downloads', 'Resume queue'],
    ['File>Queue…', '{Escape}', null, 'File'],
    ['File', '{Escape}', null, 'File'],
    ['File>Queue…', 'q', 'File', 'Queue…'],
  ])('from %s, %s leaves %s open with %s focused', async (from, keys, expectedOpen, expectedFocus) => {
    const user = userEvent.setup();
    render(<Page />);
    const [top, itemName] = from.split('>');
    const topButton = screen.getAllByRole('menuitem').find((b) => b.closest('.menubar__slot') && (b.getAttribute('aria-label') ?? b.textContent) === top)!;
    act(() => topButton.focus());
    if (itemName) {
      await user.keyboard('{ArrowDown}');
      act(() => item(itemName).focus());
    }
    await user.keyboard(keys);
    expect(openMenuName()).toBe(expectedOpen);
    expect(focusedName()).toBe(expectedFocus);
  });

  it('is one Tab stop: Tab enters on the active button and the next Tab leaves the bar', async () => {
    const user = userEvent.setup();
    render(<Page />);
    act(() => screen.getByRole('button', { name: 'Before' }).focus());
    await user.tab();
    expect(document.activeElement).toBe(button('File'));
    await user.keyboard('{ArrowRight}');
    await user.tab();
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'After' }));
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(button('Downloads'));
    expect(button('File').tabIndex).toBe(-1);
  });

  it('Tab in an open menu closes it and moves on to the control after the bar', async () => {
    const user = userEvent.setup();
    render(<Page />);
    act(() => button('File').focus());
    await user.keyboard('{ArrowDown}{ArrowDown}');
    await user.tab();
    expect(openMenuName()).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'After' }));
  });

  it('Enter on a disabled item does nothing and the menu stays open', async () => {
    const user = userEvent.setup();
    chosen.length = 0;
    render(<Page />);
    act(() => button('Downloads').focus());
    await user.keyboard('{Enter}');
    expect(item('Pause all').getAttribute('aria-disabled')).toBe('true');
    await user.keyboard('{Enter}');
    expect(chosen).toEqual([]);
    expect(openMenuName()).toBe('Downloads');
    await user.click(item(/Remove completed/));
    expect(chosen).toEqual([]);
    expect(openMenuName()).toBe('Downloads');
  });

  it('closes the menu before running the chosen action, and leaves the focus where the action put it', async () => {
    const user = userEvent.setup();
    const focusField = vi.fn(() => {
      expect(openMenuName()).toBe('File');
      (screen.getByRole('textbox', { name: 'After' }) as HTMLInputElement).focus();
    });
    function WithAction() {
      return (
        <>
          <MenuBar label="Application" menus={[{ id: 'file', label: 'File', items: [{ id: 'a', label: 'Add URL…', action: focusField }] }]} />
          <input aria-label="After" />
        </>
      );
    }
    render(<WithAction />);
    act(() => button('File').focus());
    await user.keyboard('{ArrowDown}{Enter}');
    expect(focusField).toHaveBeenCalledTimes(1);
    expect(openMenuName()).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'After' }));
  });
});

describe('menu bar with the pointer', () => {
  it('toggles a menu from its button, switches from another, and closes on a press outside', async () => {
    const user = userEvent.setup();
    chosen.length = 0;
    render(<Page />);
    await user.click(button('File'));
    expect(openMenuName()).toBe('File');
    expect(focusedName()).toBe('Add URL…');
    expect(button('File').getAttribute('aria-expanded')).toBe('true');
    expect(button('File').className).toContain('menubar__btn--open');
    await user.click(button('Downloads'));
    expect(openMenuName()).toBe('Downloads');
    await user.click(button('Downloads'));
    expect(openMenuName()).toBeNull();
    await user.click(button('File'));
    await user.click(screen.getByRole('button', { name: 'Before' }));
    expect(openMenuName()).toBeNull();
    expect(chosen).toEqual([]);
  });

  it('opens nothing on hover and holds no document listener at rest', async () => {
    const add = vi.spyOn(document, 'addEventListener');
    const user = userEvent.setup();
    render(<Page />);
    await user.hover(button('View'));
    expect(openMenuName()).toBeNull();
    expect(add.mock.calls.filter(([type]) => type === 'mousedown')).toHaveLength(0);
    await user.click(button('View'));
    expect(add.mock.calls.filter(([type]) => type === 'mousedown')).toHaveLength(1);
    add.mockRestore();
  });
});

describe('menu bar roles', () => {
  it('draws a named bar, named popups with direct items, separators and radio items', async () => {
    const user = userEvent.setup();
    render(<Page />);
    expect(screen.getByRole('menubar', { name: 'Application' })).toBeTruthy();
    expect(button('File').getAttribute('aria-haspopup')).toBe('true');
    expect(button('File').getAttribute('aria-expanded')).toBe('false');
    await user.click(button('File'));
    const menu = screen.getByRole('menu', { name: 'File' });
    expect(Array.from(menu.children).map((c) => c.getAttribute('role'))).toEqual([
      'menuitem',
      'menuitem',
      'separator',
      'menuitem',
    ]);
    await user.click(button('View'));
    const light = screen.getByRole('menuitemradio', { name: 'Light theme' });
    const dark = screen.getByRole('menuitemradio', { name: 'Dark theme' });
    expect([light.getAttribute('aria-checked'), dark.getAttribute('aria-checked')]).toEqual(['false', 'true']);
    expect([light.querySelector('.menu__check')?.textContent, dark.querySelector('.menu__check')?.textContent]).toEqual(['', '✓']);
    expect(dark.querySelector('.menu__check')?.getAttribute('aria-hidden')).toBe('true');
    expect(light.hasAttribute('aria-disabled')).toBe(false);
  });

  it('keeps an item focused by the arrow keys while the owner redraws with new counts', async () => {
    const user = userEvent.setup();
    render(<Page live />);
    act(() => button('Downloads').focus());
    await user.keyboard('{ArrowDown}{ArrowDown}');
    const resume = item('Resume queue');
    for (let i = 0; i < 4; i++) {
      await act(() => new Promise((r) => setTimeout(r, 12)));
      expect(document.activeElement).toBe(resume);
    }
    await user.keyboard('{ArrowDown}');
    expect(focusedName()).toBe('Remove completed');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
  });
});
