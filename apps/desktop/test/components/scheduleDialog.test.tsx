// The schedule dialog's rules: what it refuses before sending (with the
// reason for what it refused), what it sends, and how a refusal shows.
// America/New_York: 2026-03-08 02:00 to 02:59 does not exist.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CLOCK_CHANGE_TEXT, PICK_DATE_TIME_TEXT } from '../../src/components/localTimeText';
import { ScheduleDialog } from '../../src/components/ScheduleDialog';
import { flush } from '../support/fakeBridge';

afterEach(cleanup);

const local = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo - 1, d, h, mi).getTime();

function open(current: number | null = null, schedule = vi.fn(() => Promise.resolve())) {
  const onClose = vi.fn();
  render(<ScheduleDialog fileName="big.iso" current={current} schedule={schedule} onClose={onClose} />);
  const input = screen.getByRole('textbox', { name: 'Start no earlier than' }) as HTMLInputElement;
  const type = (text: string) => fireEvent.change(input, { target: { value: text } });
  return { schedule, onClose, input, type };
}

// A busy button's name starts with its spinner's label.
const primary = (name: string) => screen.getByRole('button', { name: new RegExp(`^(Loading ?)?${name}$`) }) as HTMLButtonElement;
const alertText = () => screen.queryByRole('alert')?.textContent ?? null;

describe('schedule dialog', () => {
  it('opens as a first schedule with an empty, focused box and the primary button disabled', () => {
    const { input } = open();
    expect(screen.getByRole('dialog', { name: 'Schedule download' })).toBeTruthy();
    expect(document.activeElement).toBe(input);
    expect(input.value).toBe('');
    expect(primary('Schedule').disabled).toBe(true);
    expect(screen.getByText('big.iso').tagName).toBe('STRONG');
  });

  it('opens a change with the current instant in local time', () => {
    const { input } = open(local(2026, 10, 8, 23, 4));
    expect(screen.getByRole('dialog', { name: 'Change scheduled time' })).toBeTruthy();
    expect(input.value).toBe('2026-10-08 23:04');
    expect(primary('Change time').disabled).toBe(false);
    expect(document.querySelector('.schedule__preview')?.textContent).toMatch(/ · America\/New_York$/);
  });

  it.each([
    ['a half-typed date', '2026-10-0', PICK_DATE_TIME_TEXT],
    ['a skipped local time', '2026-03-08 02:30', CLOCK_CHANGE_TEXT],
    ['30 February', '2026-02-30 10:00', 'There is no 30 February 2026 — February 2026 has 28 days. Pick another date.'],
    ['29 February of a common year', '2027-02-29 10:00', 'There is no 29 February 2027 — February 2027 has 28 days. Pick another date.'],
    ['month 13', '2026-13-01 10:00', 'There is no month 13 — months run from 01 to 12. Pick another date.'],
    ['hour 24', '2026-10-08 24:00', 'There is no hour 24 — hours run from 00 to 23. Pick another time.'],
    ['minute 60', '2026-10-08 10:60', 'There is no minute 60 — minutes run from 00 to 59. Pick another time.'],
  ])('refuses %s with its own reason, shows no preview and sends nothing', async (_, text, reason) => {
    const { type, schedule } = open();
    type(text);
    expect(document.querySelector('.schedule__preview')).toBeNull();
    await userEvent.click(primary('Schedule'));
    expect(alertText()).toBe(reason);
    expect(schedule).not.toHaveBeenCalled();
    // A change of the value clears the verdict on the old one.
    type('2026-10-08 10:0');
    expect(alertText()).toBeNull();
  });

  it('reads a space and a "T" as the same instant and sends it', async () => {
    for (const typed of ['2026-10-08 23:04', '2026-10-08T23:04']) {
      const { type, schedule, onClose } = open();
      type(typed);
      await userEvent.click(primary('Schedule'));
      await act(flush);
      expect(schedule).toHaveBeenCalledWith(local(2026, 10, 8, 23, 4));
      expect(onClose).toHaveBeenCalledTimes(1);
      cleanup();
    }
  });

  it('sends a past instant and shows the native refusal under the field, keeping the value and the dialog', async () => {
    let refuse!: (reason: unknown) => void;
    const schedule = vi.fn(() => new Promise<void>((_, reject) => (refuse = reject)));
    const { type, onClose, input } = open(null, schedule);
    type('2020-01-01 10:00');
    await userEvent.click(primary('Schedule'));
    // Busy until the native side answers: a second press sends nothing more.
    expect(primary('Schedule').disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.click(primary('Schedule'));
    expect(schedule).toHaveBeenCalledTimes(1);
    await act(async () => {
      refuse({ code: 'schedule_not_future', message: 'pick a time that has not already passed' });
      await flush();
    });
    expect(alertText()).toBe('pick a time that has not already passed');
    expect(onClose).not.toHaveBeenCalled();
    expect(input.value).toBe('2020-01-01 10:00');
    expect(primary('Schedule').disabled).toBe(false);
  });

  it('shows "Something went wrong." for a refusal without a message', async () => {
    const { type } = open(null, vi.fn(() => Promise.reject({})));
    type('2030-01-01 10:00');
    await userEvent.click(primary('Schedule'));
    await act(flush);
    expect(alertText()).toBe('Something went wrong.');
  });
});
