// Why a typed start time cannot be scheduled, in the words the schedule
// dialog and "Add links" show. A part the calendar or the clock does not
// have is named for what it is; the clock-change sentence is kept for the
// wall times a forward change really skips.
import { daysInMonth, type LocalInputResolution } from '@qel/protocol';
import { MONTH_NAMES, pad2 } from './pickerRules';

export const CLOCK_CHANGE_TEXT = 'That local time does not exist on that date — the clocks move forward. Pick another time.';
export const PICK_DATE_TIME_TEXT = 'Pick a date and a time.';

type Refused = Extract<LocalInputResolution, { ok: false }>;

export function localInputRefusal(refused: Refused): string {
  switch (refused.reason) {
    case 'nonexistent':
      return CLOCK_CHANGE_TEXT;
    case 'unparseable':
      return PICK_DATE_TIME_TEXT;
    case 'outOfRange': {
      const { year, month, day, hour, minute } = refused.fields;
      switch (refused.field) {
        case 'month':
          return `There is no month ${pad2(month)} — months run from 01 to 12. Pick another date.`;
        case 'day': {
          const name = `${MONTH_NAMES[month - 1]} ${year}`;
          return `There is no ${day} ${name} — ${name} has ${daysInMonth(year, month)} days. Pick another date.`;
        }
        case 'hour':
          return `There is no hour ${pad2(hour)} — hours run from 00 to 23. Pick another time.`;
        case 'minute':
          return `There is no minute ${pad2(minute)} — minutes run from 00 to 59. Pick another time.`;
      }
    }
  }
}
