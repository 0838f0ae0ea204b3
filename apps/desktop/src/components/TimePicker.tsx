// The interface's own time and date-time fields: a text box for typing and
// a panel for picking, 24-hour always. The value is plain text in one fixed
// form; whether it is usable is the caller's decision, so a field never
// refuses a keystroke.
import {
  forwardRef,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type RefObject,
} from 'react';
import { Button, joinClasses } from '@qel/ui';
import { useEscapeLayer } from './escapeStack';
import {
  HOURS,
  MINUTES,
  MONTH_NAMES,
  WEEKDAYS,
  DATE_TIME_LENGTH,
  TIME_LENGTH,
  calendarDays,
  centredScrollTop,
  dateLabel,
  dateTimeValue,
  initialMonth,
  isImpossibleDateTime,
  monthOfValue,
  normalizeTimeTyping,
  pad2,
  readDateTime,
  readTime,
  sameDate,
  shiftMonth,
  shownDateTime,
  skippedTimes,
  todayOf,
  typedDateTime,
  type CalendarDate,
  type MonthShown,
} from './pickerRules';

/**
 * The open state of one field's panel with its two watchers, which exist
 * only while it is open: a pointer pressed outside the host closes it, and
 * Escape closes it and goes no further.
 */
function usePanel(hostRef: RefObject<HTMLElement | null>, boxRef: RefObject<HTMLInputElement | null>) {
  const [open, setOpen] = useState(false);
  const panelRef = useRef<HTMLDivElement>(null);

  const close = (returnFocus: boolean) => {
    // A focused cell goes with the panel: the focus returns to the box.
    if (returnFocus && panelRef.current?.contains(document.activeElement)) boxRef.current?.focus();
    setOpen(false);
  };

  useEscapeLayer(() => close(true), open);

  useEffect(() => {
    if (!open) return undefined;
    // Pointer-down, not click: a drag that starts in the panel and ends
    // outside it is not a press outside.
    const onPointerDown = (event: PointerEvent) => {
      const host = hostRef.current;
      if (host && event.target instanceof Node && !host.contains(event.target)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPointerDown, true);
    return () => document.removeEventListener('pointerdown', onPointerDown, true);
  }, [open, hostRef]);

  return { open, setOpen, close, panelRef };
}

function ClockGlyph() {
  return (
    <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <circle cx="8" cy="8" r="6.25" fill="none" stroke="currentColor" strokeWidth="1.5" />
      <path d="M8 4.5V8l2.5 1.5" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
    </svg>
  );
}

interface ColumnProps {
  name: 'Hour' | 'Minute';
  values: readonly string[];
  chosen: string | null;
  /** Values that cannot be picked (wall times the clocks skip on the chosen day). */
  refused?: ((value: string) => boolean) | undefined;
  pick: (value: string) => void;
}

function Column({ name, values, chosen, refused, pick }: ColumnProps) {
  const listRef = useRef<HTMLDivElement>(null);
  // Once, as the panel opens: the list scrolls itself, never the dialog
  // behind it (scrollIntoView would). Picking does not scroll.
  useLayoutEffect(() => {
    const list = listRef.current;
    const cell = list?.querySelector<HTMLElement>('[aria-selected="true"]');
    if (!list || !cell) return;
    const cellTop = cell.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
    list.scrollTop = centredScrollTop(cellTop, list.clientHeight);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <div className="tp__column-wrap">
      <div className="tp__column-head" aria-hidden="true">
        {name}
      </div>
      <div ref={listRef} className="tp__column" role="listbox" aria-label={name}>
        {values.map((value) => {
          const isChosen = value === chosen;
          return (
            <button
              key={value}
              type="button"
              role="option"
              aria-selected={isChosen}
              className={joinClasses('tp__cell', isChosen && 'tp__cell--chosen')}
              disabled={refused?.(value) ?? false}
              onClick={() => pick(value)}
            >
              {value}
            </button>
          );
        })}
      </div>
    </div>
  );
}

interface ClockProps {
  hour: string | null;
  minute: string | null;
  pickHour: (hour: string) => void;
  pickMinute: (minute: string) => void;
  refusedHour?: ((hour: string) => boolean) | undefined;
  refusedMinute?: ((minute: string) => boolean) | undefined;
}

function Clock({ hour, minute, pickHour, pickMinute, refusedHour, refusedMinute }: ClockProps) {
  return (
    <div className="tp__clock">
      <Column name="Hour" values={HOURS} chosen={hour} pick={pickHour} refused={refusedHour} />
      <Column name="Minute" values={MINUTES} chosen={minute} pick={pickMinute} refused={refusedMinute} />
    </div>
  );
}

export interface TimeFieldHandle {
  /** Focuses the box and opens the panel. */
  focusAndOpen(): void;
}

export interface TimeFieldProps {
  id: string;
  label: string;
  value: string;
  disabled?: boolean;
  onChange: (value: string) => void;
}

/** "HH:MM", typed or picked. */
export const TimeField = forwardRef<TimeFieldHandle, TimeFieldProps>(function TimeField(
  { id, label, value, disabled = false, onChange },
  ref,
) {
  const hostRef = useRef<HTMLDivElement>(null);
  const boxRef = useRef<HTMLInputElement>(null);
  const { open, setOpen, close, panelRef } = usePanel(hostRef, boxRef);

  useImperativeHandle(ref, () => ({
    focusAndOpen() {
      boxRef.current?.focus();
      setOpen(true);
    },
  }));

  const chosen = readTime(value);
  const hour = chosen ? pad2(chosen.hour) : null;
  const minute = chosen ? pad2(chosen.minute) : null;
  // Five characters in the clock's form that are no time of day (24:00).
  const impossible = value.length === TIME_LENGTH && /^\d\d:\d\d$/.test(value) && chosen === null;

  return (
    <div className="tp-field">
      <div className="tp" ref={hostRef}>
        <input
          ref={boxRef}
          id={id}
          className="tp__input"
          type="text"
          inputMode="numeric"
          autoComplete="off"
          spellCheck={false}
          placeholder="--:--"
          maxLength={TIME_LENGTH}
          aria-label={label}
          aria-invalid={impossible || undefined}
          disabled={disabled}
          value={value}
          onChange={(event) => onChange(normalizeTimeTyping(event.target.value))}
        />
        <button
          type="button"
          className="tp__trigger"
          aria-label={`Open ${label} picker`}
          aria-expanded={open}
          aria-haspopup="dialog"
          disabled={disabled}
          onClick={() => (open ? close(false) : setOpen(true))}
        >
          <ClockGlyph />
        </button>
        {open ? (
          <div ref={panelRef} className="tp__panel" role="dialog" aria-label={`${label} picker`}>
            <Clock
              hour={hour}
              minute={minute}
              pickHour={(h) => onChange(`${h}:${minute ?? '00'}`)}
              pickMinute={(m) => onChange(`${hour ?? '00'}:${m}`)}
            />
            <div className="tp__actions">
              <Button variant="primary" onClick={() => close(true)}>
                Done
              </Button>
            </div>
          </div>
        ) : null}
      </div>
    </div>
  );
});

export interface DateTimeFieldProps {
  id?: string;
  label: string;
  value: string;
  autoFocus?: boolean;
  /** Holds the panel's room in the flow, open or shut, for a dialog that sizes itself to its content. */
  reserve?: boolean;
  alignPanel?: 'start' | 'end';
  onChange: (value: string) => void;
}

interface CalendarProps {
  shown: MonthShown;
  setShown: (shown: MonthShown) => void;
  chosen: CalendarDate | null;
  today: CalendarDate;
  pick: (date: CalendarDate) => void;
}

function Calendar({ shown, setShown, chosen, today, pick }: CalendarProps) {
  const days = calendarDays(shown);
  return (
    <div className="tp__calendar">
      <div className="tp__month">
        <button type="button" className="tp__nav" aria-label="Previous month" onClick={() => setShown(shiftMonth(shown, -1))}>
          ‹
        </button>
        <span className="tp__month-name">
          {MONTH_NAMES[shown.month - 1]} {shown.year}
        </span>
        <button type="button" className="tp__nav" aria-label="Next month" onClick={() => setShown(shiftMonth(shown, 1))}>
          ›
        </button>
      </div>
      <div className="tp__weekdays" aria-hidden="true">
        {WEEKDAYS.map((name) => (
          <span key={name} className="tp__weekday">
            {name}
          </span>
        ))}
      </div>
      <div className="tp__days">
        {days.map((date) => {
          const isChosen = sameDate(date, chosen);
          return (
            <button
              key={dateLabel(date)}
              type="button"
              className={joinClasses(
                'tp__day',
                date.month !== shown.month && 'tp__day--outside',
                isChosen && 'tp__day--chosen',
                !isChosen && sameDate(date, today) && 'tp__day--today',
              )}
              aria-label={dateLabel(date)}
              aria-pressed={isChosen}
              onClick={() => pick(date)}
            >
              {date.day}
            </button>
          );
        })}
      </div>
    </div>
  );
}

/** "YYYY-MM-DDTHH:MM", shown with a space, typed or picked. */
export function DateTimeField({
  id,
  label,
  value,
  autoFocus = false,
  reserve = false,
  alignPanel = 'start',
  onChange,
}: DateTimeFieldProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const boxRef = useRef<HTMLInputElement>(null);
  const { open, setOpen, close, panelRef } = usePanel(hostRef, boxRef);
  const today = todayOf(new Date());
  const [shown, setShown] = useState<MonthShown>(() => initialMonth(value, today));

  // Before the dialog around it looks for a focus target: a child's layout
  // effect runs first.
  useLayoutEffect(() => {
    if (autoFocus) boxRef.current?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Only a date and time that exist are chosen: 30 February is not read as
  // 2 March.
  const read = readDateTime(value);
  const chosenDate: CalendarDate | null = read ? { year: read.year, month: read.month, day: read.day } : null;
  const hour = read ? pad2(read.hour) : null;
  const minute = read ? pad2(read.minute) : null;
  const dateKey = chosenDate ? dateLabel(chosenDate) : null;
  // Worked out for the chosen day only, and only while the panel is open.
  const skipped = useMemo(
    () => (open && chosenDate ? skippedTimes(chosenDate) : new Set<string>()),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [open, dateKey],
  );

  const dateOrToday = chosenDate ?? today;
  const pickDay = (date: CalendarDate) => {
    setShown({ year: date.year, month: date.month });
    onChange(dateTimeValue(date, hour ?? '00', minute ?? '00'));
  };
  const pickHour = (h: string) => onChange(dateTimeValue(dateOrToday, h, minute ?? '00'));
  const pickMinute = (m: string) => onChange(dateTimeValue(dateOrToday, hour ?? '00', m));
  // An hour whose every minute the clocks skip that day, and the skipped
  // minutes of the chosen hour, cannot be picked.
  const refusedHour = (h: string) => skipped.size > 0 && MINUTES.every((m) => skipped.has(`${h}:${m}`));
  const refusedMinute = (m: string) => skipped.size > 0 && skipped.has(`${hour ?? '00'}:${m}`);

  return (
    <div className={joinClasses('tp-field', 'tp-field--wide', reserve && 'tp-field--reserve')}>
      <div className="tp tp--wide" ref={hostRef}>
        <input
          ref={boxRef}
          id={id}
          className="tp__input"
          type="text"
          autoComplete="off"
          spellCheck={false}
          placeholder="yyyy-mm-dd --:--"
          maxLength={DATE_TIME_LENGTH}
          aria-label={label}
          aria-invalid={isImpossibleDateTime(value) || undefined}
          value={shownDateTime(value)}
          onChange={(event) => onChange(typedDateTime(event.target.value))}
        />
        <button
          type="button"
          className="tp__trigger"
          aria-label={`Open ${label} picker`}
          aria-expanded={open}
          aria-haspopup="dialog"
          onClick={() => {
            if (open) {
              close(false);
              return;
            }
            // Opening is an act of its own: it shows the month of what was
            // typed. Redraws and picks never move it.
            const typed = monthOfValue(value);
            if (typed) setShown(typed);
            setOpen(true);
          }}
        >
          <ClockGlyph />
        </button>
        {open ? (
          <div
            ref={panelRef}
            className={joinClasses('tp__panel', 'tp__panel--wide', alignPanel === 'end' && 'tp__panel--end')}
            role="dialog"
            aria-label={`${label} picker`}
          >
            <Calendar shown={shown} setShown={setShown} chosen={chosenDate} today={today} pick={pickDay} />
            <Clock
              hour={hour}
              minute={minute}
              pickHour={pickHour}
              pickMinute={pickMinute}
              refusedHour={refusedHour}
              refusedMinute={refusedMinute}
            />
            <div className="tp__actions tp__actions--wide">
              <Button variant="primary" onClick={() => close(true)}>
                Done
              </Button>
            </div>
          </div>
        ) : null}
      </div>
      {reserve ? <span className="tp-field__reserve" aria-hidden="true" /> : null}
    </div>
  );
}
