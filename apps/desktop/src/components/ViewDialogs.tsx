import type { DownloadsState } from '../state';
import { BatchIntakeDialog } from './BatchIntakeDialog';
import { CollectLinksDialog } from './CollectLinksDialog';
import type { ControlTarget } from './ControlButtons';
import { ScheduleDialog } from './ScheduleDialog';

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

export function ViewDialogs({
  state,
  intakeText,
  linkTexts,
  closeIntake,
  collecting,
  closeCollect,
  confirmCollect,
  scheduling,
  schedulingName,
  closeSchedule,
}: ViewDialogsProps) {
  return (
    <>
      {collecting ? (
        <CollectLinksDialog busy={state.collecting} collect={state.collectLinks} onClose={closeCollect} onConfirm={confirmCollect} />
      ) : null}
      {intakeText !== null ? (
        <BatchIntakeDialog
          initialText={intakeText}
          adding={state.adding}
          linkTexts={linkTexts}
          importList={state.importUrlList}
          preview={state.previewRename}
          verify={state.verifyIntake}
          admit={state.addUrls}
          admitAndSchedule={state.addUrlsScheduled}
          onClose={closeIntake}
        />
      ) : null}
      {scheduling !== null ? (
        <ScheduleDialog
          // A dialog per row: its value starts from that row's instant.
          key={scheduling.id}
          fileName={schedulingName}
          current={scheduling.scheduledStartAt}
          schedule={(at) => state.scheduleDownload(scheduling.id, at)}
          onClose={closeSchedule}
        />
      ) : null}
    </>
  );
}
