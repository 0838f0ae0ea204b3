import type { ReactNode } from 'react';
import type { MacInstallProblem } from '@qel/protocol';
import { Button } from '@qel/ui';
import type { LiveUpdates, UpdateState } from '../state';

export const INSTALL_NOTICE_TITLE = 'Finish installing Tavrine Download';
export const INSTALL_NOTICE_CAPABILITY =
  'It connects to your browsers and installs its own updates only from your Applications folder.';
export const INSTALL_NOTICE_ACTION = 'Drag Tavrine Download to your Applications folder, then open it from there.';
export const UPDATE_NEEDS_INSTALL_DETAIL =
  'Tavrine Download can install its own updates only from your Applications folder.';

type InstallProblem = Exclude<MacInstallProblem, null>;

const INSTALL_PROBLEM_DETAILS: Readonly<Record<InstallProblem, string>> = {
  mounted_disk_image: 'Tavrine Download is running from the disk image it was downloaded in.',
  translocated:
    'macOS is running Tavrine Download from a temporary copy, which it does for apps that haven’t been moved out of Downloads yet.',
  elsewhere: 'Tavrine Download is running from a location it wasn’t installed to.',
};

export function installNoticeDetail(problem: InstallProblem): string {
  return INSTALL_PROBLEM_DETAILS[problem];
}

/** A standing condition, so a status and not an alert; it offers no button. */
export function InstallNotice({ problem }: { problem: MacInstallProblem }) {
  if (problem === null) return null;
  return (
    <div className="update-notice" role="status" aria-label="Installation incomplete">
      <div className="update-notice__text">
        <p className="update-notice__title">{INSTALL_NOTICE_TITLE}</p>
        <p className="update-notice__detail">{installNoticeDetail(problem)}</p>
        <p className="update-notice__detail">{INSTALL_NOTICE_CAPABILITY}</p>
        <p className="update-notice__detail">{INSTALL_NOTICE_ACTION}</p>
      </div>
    </div>
  );
}

function Strip({ title, details, actions }: { title: string; details: string[]; actions?: ReactNode }) {
  return (
    <div className="update-notice" role="status" aria-label={title}>
      <div className="update-notice__text">
        <p className="update-notice__title">{title}</p>
        {details.map((line) => (
          <p key={line} className="update-notice__detail">
            {line}
          </p>
        ))}
      </div>
      {actions !== undefined ? <div className="update-notice__actions">{actions}</div> : null}
    </div>
  );
}

// A refused "later" or "skip" leaves the strip as it was.
const quietly = (call: Promise<void>) => void call.catch(() => undefined);

/** Mirrors the native update notice until the person decides. */
export function UpdateNotice({ update, installProblem }: { update: UpdateState; installProblem: MacInstallProblem }) {
  const { install, notice, check } = update;
  if (install.state === 'failed') {
    return (
      <Strip
        title="Update not installed"
        details={[install.message]}
        actions={
          <Button variant="primary" loading={check.state === 'checking'} onClick={() => void update.checkNow()}>
            Check again
          </Button>
        }
      />
    );
  }
  if (install.state === 'installing') {
    return (
      <Strip
        title="Installing update"
        details={[
          `Tavrine Download ${install.version} is being installed. The application will restart when it is done.`,
        ]}
      />
    );
  }
  if (notice.state !== 'available') return null;
  const blocked = installProblem !== null;
  return (
    <Strip
      title="Update available"
      details={[
        `Tavrine Download ${notice.version} is available.`,
        ...(blocked ? [UPDATE_NEEDS_INSTALL_DETAIL] : []),
      ]}
      actions={
        <>
          {blocked ? null : (
            <Button variant="primary" onClick={() => void update.installNow()}>
              Update now
            </Button>
          )}
          <Button onClick={() => quietly(update.remindLater())}>Remind me later</Button>
          <Button onClick={() => quietly(update.skipThisVersion())}>Don't remind me about this version</Button>
        </>
      }
    />
  );
}

export function LiveUpdatesLine({ liveUpdates }: { liveUpdates: LiveUpdates }) {
  if (liveUpdates !== 'unavailable') return null;
  return (
    <p className="dl-muted" role="status">
      Live updates are unavailable. The list is current as of the last load; use Reload to see newer activity.
    </p>
  );
}
