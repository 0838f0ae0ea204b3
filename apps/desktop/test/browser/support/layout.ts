// Layout checks for the interface in a small or zoomed window: whether each
// control of a region can be brought into view the way a person can (by
// scrolling a container that scrolls for them, never one whose overflow is
// hidden), and is then inside the window and not drawn over.
import type { Page } from 'playwright-core';

/**
 * What keeps the controls of the regions `selector` matches from being
 * reached and seen, one line each; none when all can be. A region itself
 * must lie inside the window. Each control is scrolled into view first; a
 * container with hidden overflow that the engine scrolled to do so is put
 * back, since a pointer cannot scroll it.
 */
export function unreachableControls(page: Page, selector: string): Promise<string[]> {
  return page.evaluate((regions) => {
    const problems: string[] = [];
    const scrolls = (overflow: string) => overflow === 'auto' || overflow === 'scroll';
    const edges = (r: DOMRect) => [r.left, r.top, r.right, r.bottom].map(Math.round).join(',');
    const inside = (r: DOMRect, left: number, top: number, right: number, bottom: number) =>
      r.left >= left - 0.5 && r.top >= top - 0.5 && r.right <= right + 0.5 && r.bottom <= bottom + 0.5;
    const describe = (el: Element) =>
      `${el.tagName.toLowerCase()}.${el.className} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 40)}"`;
    const found = [...document.querySelectorAll(regions)];
    if (found.length === 0) return [`nothing matches ${regions}`];
    for (const region of found) {
      const box = region.getBoundingClientRect();
      if (!inside(box, 0, 0, innerWidth, innerHeight)) problems.push(`${describe(region)} lies outside the ${innerWidth}×${innerHeight} window at ${edges(box)}`);
      for (const control of region.querySelectorAll<HTMLElement>('button, input, select, textarea, a[href], [tabindex="0"]')) {
        if (control.closest('.ui-visually-hidden') || control.getClientRects().length === 0) continue;
        control.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        for (let a = control.parentElement; a; a = a.parentElement) {
          const style = getComputedStyle(a);
          if (!scrolls(style.overflowX)) a.scrollLeft = 0;
          if (!scrolls(style.overflowY)) a.scrollTop = 0;
        }
        let at = control.getBoundingClientRect();
        if (at.width < 1 || at.height < 1) continue;
        // A control taller than the box that scrolls it (a scrolling text)
        // is brought into view from its top; that part must show.
        for (let a = control.parentElement; a; a = a.parentElement) {
          if (!scrolls(getComputedStyle(a).overflowY)) continue;
          if (at.height > a.clientHeight) at = new DOMRect(at.x, at.y, at.width, a.clientHeight);
          break;
        }
        if (!inside(at, 0, 0, innerWidth, innerHeight)) {
          problems.push(`${describe(control)} lies outside the ${innerWidth}×${innerHeight} window at ${edges(at)}`);
          continue;
        }
        let clipper: Element | null = null;
        for (let a = control.parentElement; a && !clipper; a = a.parentElement) {
          const style = getComputedStyle(a);
          if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
          const e = a.getBoundingClientRect();
          if (!inside(at, e.left, e.top, e.right, e.bottom)) clipper = a;
        }
        if (clipper) {
          problems.push(`${describe(control)} at ${edges(at)} is cut off by ${clipper.tagName.toLowerCase()}.${clipper.className} at ${edges(clipper.getBoundingClientRect())}`);
          continue;
        }
        const hit = document.elementFromPoint(at.left + at.width / 2, at.top + at.height / 2);
        const label = hit?.closest('label');
        if (hit === null || !(control.contains(hit) || (label && (label.contains(control) || label.htmlFor === control.id)))) {
          problems.push(`${describe(control)} is covered by ${hit ? describe(hit) : 'nothing'}`);
        }
      }
    }
    return problems;
  }, selector);
}

/** How much wider than itself the content of the element `selector` matches is (0 when it fits). */
export function sidewaysOverflow(page: Page, selector: string): Promise<number> {
  return page.locator(selector).evaluate((el) => el.scrollWidth - el.clientWidth);
}
