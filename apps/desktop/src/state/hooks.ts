import { useEffect, useState, useSyncExternalStore } from 'react';
import type { MacInstallProblem } from '@qel/protocol';
import type { DownloadClient } from '../ipc/client.js';
import { useHolder } from './holder.js';
import { SettingsHolder, type SettingsState } from './settings.js';
import { UpdateHolder, type UpdateState } from './update.js';

/** The enforced settings with one setter each; every owner builds its own. */
export function useSettings(client: DownloadClient): SettingsState {
  const holder = useHolder(client, (c) => new SettingsHolder(c));
  useEffect(() => holder.attach(), [holder]);
  return useSyncExternalStore(holder.subscribe, holder.getSnapshot);
}

/** The update notice, the manual check and the install; built once by the shell. */
export function useUpdate(client: DownloadClient): UpdateState {
  const holder = useHolder(client, (c) => new UpdateHolder(c));
  useEffect(() => holder.attach(), [holder]);
  return useSyncExternalStore(holder.subscribe, holder.getSnapshot);
}

/**
 * Whether this copy runs from a place it was never installed to. Asked once
 * per holder: the answer cannot change while the process runs. `null` while
 * waiting, on failure and as the answer all mean no notice.
 */
export function useInstallNotice(client: DownloadClient): MacInstallProblem {
  const holder = useHolder(client, (c) => ({ read: null as Promise<MacInstallProblem> | null, client: c }));
  const [shown, setShown] = useState<{ holder: typeof holder; problem: MacInstallProblem }>({ holder, problem: null });
  useEffect(() => {
    let alive = true;
    holder.read ??= holder.client.macosInstallProblem();
    holder.read.then(
      (problem) => {
        if (alive) setShown({ holder, problem });
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [holder]);
  return shown.holder === holder ? shown.problem : null;
}

interface VersionRequest {
  value: string | null;
  answer: Promise<string>;
}

// One request per client object, remembered without keeping the client alive.
const versions = new WeakMap<DownloadClient, VersionRequest>();

function versionRequest(client: DownloadClient): VersionRequest {
  let request = versions.get(client);
  if (request === undefined) {
    const entry: VersionRequest = {
      value: null,
      // A failure is remembered as unknown and not asked again.
      answer: client.installedVersion().then(
        (version) => (typeof version === 'string' ? version : ''),
        () => '',
      ),
    };
    void entry.answer.then((version) => {
      entry.value = version;
    });
    versions.set(client, entry);
    request = entry;
  }
  return request;
}

/**
 * The running version: `null` while the one request for this client is in
 * flight, then its text; the empty text means unknown.
 */
export function useInstalledVersion(client: DownloadClient): string | null {
  const [shown, setShown] = useState(() => ({ client, value: versions.get(client)?.value ?? null }));
  useEffect(() => {
    let alive = true;
    const request = versionRequest(client);
    if (request.value !== null) {
      setShown({ client, value: request.value });
    } else {
      void request.answer.then((version) => {
        if (alive) setShown({ client, value: version });
      });
    }
    return () => {
      alive = false;
    };
  }, [client]);
  return shown.client === client ? shown.value : (versions.get(client)?.value ?? null);
}
