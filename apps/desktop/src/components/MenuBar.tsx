import { Fragment } from 'react';
import { joinClasses } from '@qel/ui';
import { isActionable, useMenuBar, type MenuDefinition } from './useMenuBar';

export type { MenuAction, MenuDefinition } from './useMenuBar';

export interface MenuBarProps {
  menus: readonly MenuDefinition[];
  /** The bar's accessible name. */
  label: string;
  /** An extra class for the appearance (menubar--toolbar). */
  className?: string;
}

/** The interface's one menu widget; the menus may be handed anew at every drawing. */
export function MenuBar({ menus, label, className }: MenuBarProps) {
  const bar = useMenuBar(menus);
  return (
    <div ref={bar.rootRef} role="menubar" aria-label={label} className={joinClasses('menubar', className)}>
      {menus.map((menu, index) => {
        const open = bar.openId === menu.id;
        return (
          <div key={menu.id} className="menubar__slot">
            <button
              type="button"
              role="menuitem"
              aria-haspopup="true"
              aria-label={menu.accessibleLabel}
              className={joinClasses('menubar__btn', open && 'menubar__btn--open')}
              {...bar.buttonProps(index)}
            >
              {menu.label}
            </button>
            {open ? (
              <div ref={bar.menuRef(index)} role="menu" aria-label={menu.label} className="menu">
                {menu.items.map((item) => {
                  const enabled = isActionable(item);
                  const radio = item.checked !== undefined;
                  return (
                    <Fragment key={item.id}>
                      {item.separatorBefore ? <div role="separator" className="menu__separator" /> : null}
                      <button
                        type="button"
                        role={radio ? 'menuitemradio' : 'menuitem'}
                        aria-checked={radio ? item.checked : undefined}
                        aria-disabled={enabled ? undefined : 'true'}
                        className={joinClasses('menu__item', !enabled && 'menu__item--disabled')}
                        {...bar.itemProps(index, item)}
                      >
                        <span className="menu__check" aria-hidden="true">
                          {item.checked ? '✓' : ''}
                        </span>
                        <span className="menu__label">{item.label}</span>
                        {/* A space in the accessible name; a grid draws no loose text. */}
                        {item.detail !== undefined ? ' ' : null}
                        {item.detail !== undefined ? <span className="menu__detail">{item.detail}</span> : null}
                      </button>
                    </Fragment>
                  );
                })}
              </div>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}
