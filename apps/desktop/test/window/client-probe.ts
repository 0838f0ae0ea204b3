// The built command client as a page script of its own, for the window's
// Client tests: it talks to the real application through the window's
// bridge and leaves what it saw in `window.__clientProbe`, which the test
// reads. The address to download comes as the page's `url` parameter.
import type { DownloadDto, DownloadProgress } from '@qel/protocol';
import { commandClient } from '../../src/ipc/client.js';

interface ProbeReport {
  registered: boolean | null;
  ready: boolean;
  created: DownloadDto | null;
  failure: unknown;
  refusal: unknown;
  updates: DownloadProgress[];
  invalid: number;
}

const report: ProbeReport = {
  registered: null,
  ready: false,
  created: null,
  failure: null,
  refusal: null,
  updates: [],
  invalid: 0,
};
(window as unknown as { __clientProbe: ProbeReport }).__clientProbe = report;

const url = new URLSearchParams(location.search).get('url') ?? '';
const subscription = commandClient.onDownloadUpdate(
  (update) => report.updates.push(update),
  () => {
    report.invalid += 1;
  },
);

void (async () => {
  report.registered = await subscription.registered;
  await commandClient.signalFrontendReady();
  report.ready = true;
  report.refusal = await commandClient.startDownload('not-an-id').then(
    () => null,
    (failure: unknown) => failure,
  );
  try {
    report.created = await commandClient.createQueued(url);
  } catch (failure) {
    report.failure = failure;
  }
})();
