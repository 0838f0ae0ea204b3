// A stand-in for the native side inside the page, for the benchmark only:
// it answers the start-up reads with a list of many downloads and lets the
// driver deliver "download:update" events straight to the page's listeners.
// Installed with addInitScript, so it must not close over anything.

export interface SyntheticOptions {
  count: number;
  /** Indices of the rows that receive events. */
  live: number[];
}

export function installSyntheticSide(options: SyntheticOptions): void {
  const statuses = ['completed', 'completed', 'completed', 'failed', 'canceled', 'paused', 'queued', 'held'];
  const kinds = ['archive', 'video', 'document', 'image', 'audio', 'program', 'unknown'];
  const extensions = ['zip', 'mkv', 'pdf', 'png', 'flac', 'exe', 'bin'];
  const base = Date.UTC(2026, 0, 1);
  const hex = (n: number, width: number) => n.toString(16).padStart(width, '0');
  const idOf = (i: number) => `00000000-0000-4000-8000-${hex(i, 12)}`;
  const live = new Set(options.live);
  const records = Array.from({ length: options.count }, (_, i) => {
    const status = live.has(i) ? 'downloading' : statuses[i % statuses.length]!;
    const size = 1_000_000 + ((i * 7919) % 900_000_000);
    return {
      id: idOf(i),
      displayName: `file-${String(i).padStart(5, '0')}.${extensions[i % extensions.length]}`,
      host: `host${i % 40}.example`,
      displayUrl: `https://host${i % 40}.example/files/${i}`,
      status,
      createdAt: base + (options.count - i) * 1000,
      updatedAt: base + (options.count - i) * 1000,
      expectedSize: size,
      downloadedBytes: status === 'completed' ? size : status === 'downloading' ? 0 : Math.floor(size / 3),
      lastError: status === 'failed' ? 'the server took too long to respond' : null,
      queuePriority: 'normal',
      queueRank: status === 'queued' || status === 'held' ? i + 1 : null,
      presentationKind: kinds[i % kinds.length],
      scheduledStartAt: null,
      retry: null,
      recovery: null,
    };
  });
  const answers: Record<string, unknown> = {
    list_downloads: records,
    get_settings: {
      downloadLocationKind: 'system_downloads',
      maxActiveDownloads: 3,
      schedulerRunning: true,
      globalDownloadLimitBps: null,
      perHostDownloadLimit: null,
      notifyCompleted: true,
      notifyFailed: true,
      completionSound: true,
      completionSoundVolume: 60,
      completionSoundSupported: false,
      downloadWindowMode: 'off',
      downloadWindowStart: null,
      downloadWindowEnd: null,
      downloadWindowUnusable: false,
      proxy: {
        activeMode: 'direct',
        savedMode: 'direct',
        restartRequired: false,
        savedUnusable: false,
        savedProblem: null,
        problemDetail: null,
        httpEndpoint: null,
        httpsEndpoint: null,
        bypass: null,
        username: null,
        passwordSaved: false,
      },
    },
    update_notice: { state: 'none' },
    macos_install_state: null,
  };
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const clone = (value: unknown) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  (window as unknown as { __TAVRINE__: unknown }).__TAVRINE__ = {
    invoke(cmd: string, args?: { request?: { filename?: string } }) {
      if (cmd === 'get_file_type_icon') {
        const name = args?.request?.filename ?? '';
        return Promise.resolve({ key: `${name}|16|bench`, format: 'png', data: '', native: false });
      }
      return Promise.resolve(clone(answers[cmd]));
    },
    listen(event: string, handler: (payload: unknown) => void) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return Promise.resolve(() => set!.delete(handler));
    },
  };
  (window as unknown as { __bench: unknown }).__bench = {
    idOf,
    expectedSizeOf: (i: number) => records[i]!.expectedSize,
    emit(event: string, payload: unknown) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
  };
}
