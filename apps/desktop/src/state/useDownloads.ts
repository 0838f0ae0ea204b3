import { useEffect, useSyncExternalStore } from 'react';
import type { DownloadClient } from '../ipc/client.js';
import { DownloadList, type DownloadsState } from './downloads.js';
import { useHolder } from './holder.js';

/** The one download list; the application shell builds it on the command client. */
export function useDownloads(client: DownloadClient): DownloadsState {
  const list = useHolder(client, (c) => new DownloadList(c));
  useEffect(() => list.attach(), [list]);
  return useSyncExternalStore(list.subscribe, list.getSnapshot);
}
