import type { DownloadsState } from '../state';
import type { ControlTarget } from './ControlButtons';

/**
 * The dialogs the downloads view opens for adding many addresses, collecting
 * links and scheduling one download. The view owns when each is open; this
 * is where they are drawn.
 */
export interface ViewDialogsProps {
  state: DownloadsState;
  /** None: batch intake is closed; a text, empty included: open with it. */
  intakeText: string | null;
  /** Link texts handed over by the collector for the open batch intake, keyed by address. */
  linkTexts: ReadonlyMap<string, string>;
  closeIntake: () => void;
  collecting: boolean;
  closeCollect: () => void;
  /** Closes the collector and opens batch intake with the addresses, one a line. */
  confirmCollect: (urls: readonly string[], linkTexts: ReadonlyMap<string, string>) => void;
  /** The row whose schedule dialog is open. */
  scheduling: ControlTarget | null;
  /** The name the schedule dialog shows: found among all downloads, or "this download". */
  schedulingName: string;
  closeSchedule: () => void;
}

export function ViewDialogs(_: ViewDialogsProps) {
  return null;
}
