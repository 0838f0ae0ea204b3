// The time and date-time fields: typing, picking, the calendar and the
// panel's keyboard and pointer model, inside a dialog as they are used.
// The worker runs in America/New_York: the clocks go forward on
// 8 March 2026 at 02:00.
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useRef, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Dialog } from '../../src/components/Dialog';
import { normalizeTimeTyping, skippedTimes } from '../../src/components/pickerRules';
import { DateTimeField, TimeField, type TimeFieldHandle } from '../../src/components/TimePicker';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function TimeHost({ initial = '', onValue }: { initial?: string; onValue?: (v: string) => void }) {
  const [value, setValue] = useState(initial);
  const handle = useRef<TimeFieldHandle>(null);
  return (
    <>
      <button type="button" onClick={() => handle.current?.focusAndOpen()}>
        open by handle
      </button>
      <TimeField
        ref={handle}
        id="start"
        label="Download window start"
        value={value}
        onChange={(v) => {
          setValue(v);
          onValue?.(v);
        }}
      />
    </>
  );
}

function DateTimeHost({ initial = '', onValue }: { initial?: string; onValue?: (v: string) => void }) {
  const [value, setValue] = useState(initial);
  const [open, setOpen] = useState(true);
  return open ? (
    <Dialog title="Host" onClose={() => setOpen(false)}>
      <p>Body text</p>
      <DateTimeField
        label="Start no earlier than"
        value={value}
        autoFocus
        onChange={(v) => {
          setValue(v);
          onValue?.(v);
        }}
      />
    </Dialog>
  ) : (
    <p>closed</p>
  );
}

const box = (name: string) => screen.getByRole('textbox', { name }) as HTMLInputElement;
const panel = (label: string) => screen.getByRole('dialog', { name: `${label} picker` });
const chosenOption = (list: string) =>
  within(screen.getByRole('listbox', { name: list }))
    .queryAllByRole('option')
    .filter((o) => o.getAttribute('aria-selected') === 'true')
    .map((o) => o.textContent);

describe('typing a time', () => {
  it.each([
    ['2300', '23:00'],
    ['230', '23:0'],
    ['23:', '23:'],
    ['9:', '9'],
    ['23', '23'],
    ['ab12cd34ef', '12:34'],
    ['12345', '12:34'],
    ['', ''],
  ])('%j becomes %j', (typed, shown) => {
    expect(normalizeTimeTyping(typed)).toBe(shown);
  });

  it('lets a deleted colon stay deleted and never refuses a keystroke', async () => {
    const seen: string[] = [];
    render(<TimeHost onValue={(v) => seen.push(v)} />);
    const input = box('Download window start');
    await userEvent.type(input, '2300');
    expect(input.value).toBe('23:00');
    await userEvent.type(input, '{Backspace}{Backspace}');
    expect(input.value).toBe('23:');
    await userEvent.type(input, '{Backspace}');
    expect(input.value).toBe('23');
    await userEvent.type(input, '99');
    // Not a time, but the box holds what was typed and marks it.
    expect(input.value).toBe('23:99');
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(seen.at(-1)).toBe('23:99');
  });
});

describe('the time panel', () => {
  it('picks the minute alone as 00:MM and stays open; Done closes and gives the focus back to the box', async () => {
    const seen: string[] = [];
    render(<TimeHost onValue={(v) => seen.push(v)} />);
    const trigger = screen.getByRole('button', { name: 'Open Download window start picker' });
    expect(trigger.getAttribute('aria-haspopup')).toBe('dialog');
    await userEvent.click(trigger);
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    const minutes = within(screen.getByRole('listbox', { name: 'Minute' }));
    await userEvent.click(minutes.getByRole('option', { name: '30' }));
    expect(seen).toEqual(['00:30']);
    expect(chosenOption('Hour')).toEqual(['00']);
    expect(chosenOption('Minute')).toEqual(['30']);
    await userEvent.click(within(screen.getByRole('listbox', { name: 'Hour' })).getByRole('option', { name: '07' }));
    expect(seen.at(-1)).toBe('07:30');
    await userEvent.click(within(panel('Download window start')).getByRole('button', { name: 'Done' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(box('Download window start'));
  });

  it('opens by its handle on an empty box with nothing chosen and both columns at their top', async () => {
    render(<TimeHost />);
    await userEvent.click(screen.getByRole('button', { name: 'open by handle' }));
    expect(document.activeElement).toBe(box('Download window start'));
    expect(panel('Download window start')).toBeTruthy();
    expect(chosenOption('Hour')).toEqual([]);
    expect(chosenOption('Minute')).toEqual([]);
    expect(screen.getByRole('listbox', { name: 'Hour' }).scrollTop).toBe(0);
    expect(screen.getByRole('listbox', { name: 'Minute' }).scrollTop).toBe(0);
    // The trigger toggles it shut again.
    await userEvent.click(screen.getByRole('button', { name: 'Open Download window start picker' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('is disabled with the field', () => {
    render(<TimeField id="t" label="End" value="" disabled onChange={() => {}} />);
    expect(box('End').disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Open End picker' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('the date-time field in a dialog', () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: new Date(2026, 9, 8, 12, 0), toFake: ['Date'] });
  });

  it('shows the value with a space, reports a typed space as "T", and takes the focus when it appears', async () => {
    const seen: string[] = [];
    render(<DateTimeHost initial="2026-10-08T23:04" onValue={(v) => seen.push(v)} />);
    const input = box('Start no earlier than');
    expect(input.value).toBe('2026-10-08 23:04');
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: '2026-10-09 07:15' } });
    expect(seen).toEqual(['2026-10-09T07:15']);
    expect(input.value).toBe('2026-10-09 07:15');
  });

  it('Escape closes the panel only; the next Escape closes the dialog', async () => {
    render(<DateTimeHost />);
    await userEvent.click(screen.getByRole('button', { name: 'Open Start no earlier than picker' }));
    const opened = panel('Start no earlier than');
    // A cell inside the panel holds the focus when Escape comes.
    within(opened).getByRole('button', { name: 'Next month' }).focus();
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('dialog', { name: 'Start no earlier than picker' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Host' })).toBeTruthy();
    expect(document.activeElement).toBe(box('Start no earlier than'));
    await userEvent.keyboard('{Escape}');
    expect(screen.getByText('closed')).toBeTruthy();
  });

  it('closes on a pointer press outside the field, not on one inside it, and leaves the dialog open', async () => {
    render(<DateTimeHost />);
    await userEvent.click(screen.getByRole('button', { name: 'Open Start no earlier than picker' }));
    fireEvent.pointerDown(within(panel('Start no earlier than')).getByRole('button', { name: 'Previous month' }));
    fireEvent.pointerDown(box('Start no earlier than'));
    expect(panel('Start no earlier than')).toBeTruthy();
    fireEvent.pointerDown(screen.getByText('Body text'));
    expect(screen.queryByRole('dialog', { name: 'Start no earlier than picker' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Host' })).toBeTruthy();
  });

  it('picks an hour in an empty field as today at that hour; a day then a minute as that day at 00:MM', async () => {
    const seen: string[] = [];
    render(<DateTimeHost onValue={(v) => seen.push(v)} />);
    await userEvent.click(screen.getByRole('button', { name: 'Open Start no earlier than picker' }));
    await userEvent.click(within(screen.getByRole('listbox', { name: 'Hour' })).getByRole('option', { name: '07' }));
    expect(seen).toEqual(['2026-10-08T07:00']);
    cleanup();
    seen.length = 0;
    render(<DateTimeHost onValue={(v) => seen.push(v)} />);
    await userEvent.click(screen.getByRole('button', { name: 'Open Start no earlier than picker' }));
    await userEvent.click(screen.getByRole('button', { name: '2026-10-20' }));
    await userEvent.click(within(screen.getByRole('listbox', { name: 'Minute' })).getByRole('option', { name: '45' }));
    expect(seen).toEqual(['2026-10-20T00:00', '2026-10-20T00:45']);
    // Two gestures, and the panel is still open.
    expect(panel('Start no earlier than')).toBeTruthy();
  });

  it('draws six weeks from Monday; a day of the next month picks it and turns the calendar', async () => {
    const seen: string[] = [];
    render(<DateTimeHost initial="2026-10-08T09:30" onValue={(v) => seen.push(v)} />);
    await userEvent.click(screen.getByRole('button', { name: 'Open Start no earlier than picker' }));
    const p = within(panel('Start no earlier than'));
    expect(p.getByText('October 2026')).toBeTruthy();
    const days = document.querySelectorAll('.tp__day');
    expect(days).toHaveLength(42);
    // 1 October 2026 is a Thursday: the grid starts on Monday 28 September.
    expect(days[0]!.getAttribute('aria-label')).toBe('2026-09-28');
    expect(days[0]!.classList.contains('tp__day--outside')).toBe(true);
    expect(p.getByRole('button', { name: '2026-10-08' }).getAttribute('aria-pressed')).toBe('true');
    expect(p.getByRole('button', { name: '2026-10-08' }).classList.contains('tp__day--today')).toBe(false);
    expect([...document.querySelectorAll('.tp__weekday')].map((e) => e.textContent)).toEqual([
      'Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa', 'Su',
    ]);
    await userEvent.click(p.getByRole('button', { name: '2026-11-01' }));
    expect(seen).toEqual(['2026-11-01T09:30']);
    expect(p.getByText('November 2026')).toBeTruthy();
    await userEvent.click(p.getByRole('button', { name: 'Previous month' }));
    await userEvent.click(p.getByRole('button', { name: 'Previous month' }));
    expect(p.getByText('September 2026')).toBeTruthy();
    // Today is drawn as today when it is not the chosen day.
    await userEvent.click(p.getByRole('button', { name: 'Next month' }));
    expect(p.getByRole('button', { name: '2026-10-08' }).classList.contains('tp__day--today')).toBe(true);
  });

  it('opens on the month of a date typed since the field appeared; a redraw does not move it', async () => {
    render(<DateTimeHost />);
    fireEvent.change(box('Start no earlier than'), { target: { value: '2027-01-15 10:00' } });
    await userEvent.click(screen.getByRole('button', { name: 'Open Start no earlier than picker' }));
    const p = within(panel('Start no earlier than'));
    expect(p.getByText('January 2027')).toBeTruthy();
    expect(p.getByRole('button', { name: '2027-01-15' }).getAttribute('aria-pressed')).toBe('true');
    await userEvent.click(p.getByRole('button', { name: 'Next month' }));
    fireEvent.change(box('Start no earlier than'), { target: { value: '2027-01-16 10:00' } });
    expect(p.getByText('February 2027')).toBeTruthy();
  });

  it('refuses 30 February: no carried-over day is chosen, the month stays February and the box is marked', async () => {
    render(<DateTimeHost initial="2026-02-30T10:00" />);
    expect(box('Start no earlier than').getAttribute('aria-invalid')).toBe('true');
    await userEvent.click(screen.getByRole('button', { name: 'Open Start no earlier than picker' }));
    const p = within(panel('Start no earlier than'));
    expect(p.getByText('February 2026')).toBeTruthy();
    expect(document.querySelectorAll('.tp__day[aria-pressed="true"]')).toHaveLength(0);
    expect(p.getByRole('button', { name: '2026-03-02' }).getAttribute('aria-pressed')).toBe('false');
    expect(chosenOption('Hour')).toEqual([]);
  });

  it('refuses the hour the clocks skip on the chosen day and marks a skipped time typed in', async () => {
    const seen: string[] = [];
    render(<DateTimeHost initial="2026-03-08T01:30" onValue={(v) => seen.push(v)} />);
    expect(box('Start no earlier than').getAttribute('aria-invalid')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Open Start no earlier than picker' }));
    const hours = within(screen.getByRole('listbox', { name: 'Hour' }));
    const skipped = hours.getByRole('option', { name: '02' }) as HTMLButtonElement;
    expect(skipped.disabled).toBe(true);
    expect((hours.getByRole('option', { name: '03' }) as HTMLButtonElement).disabled).toBe(false);
    await userEvent.click(skipped);
    expect(seen).toEqual([]);
    // The day after has no gap.
    await userEvent.click(screen.getByRole('button', { name: '2026-03-09' }));
    expect((within(screen.getByRole('listbox', { name: 'Hour' })).getByRole('option', { name: '02' }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.change(box('Start no earlier than'), { target: { value: '2026-03-08 02:30' } });
    expect(box('Start no earlier than').getAttribute('aria-invalid')).toBe('true');
  });
});

describe('skippedTimes', () => {
  it('finds the hour a forward change skips and nothing on other days', () => {
    const gap = skippedTimes({ year: 2026, month: 3, day: 8 });
    expect(gap.size).toBe(60);
    expect(gap.has('02:00') && gap.has('02:59')).toBe(true);
    expect(gap.has('03:00') || gap.has('01:59')).toBe(false);
    expect(skippedTimes({ year: 2026, month: 11, day: 1 }).size).toBe(0);
    expect(skippedTimes({ year: 2026, month: 7, day: 4 }).size).toBe(0);
  });
});

