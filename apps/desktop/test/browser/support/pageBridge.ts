// The page's side of the test bridge, injected before any page script runs
// (playwright's addInitScript), providing window.__TAVRINE__ exactly as the
// window does: invoke resolves with the answer or rejects with the rejection
// value as it is; listen resolves once the handler is registered, with a
// function that removes it. Answers and events share one ordered stream.

export function installPageBridge(base: string): void {
  const client = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const waiting = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  let nextId = 1;
  let opened: Promise<void> | null = null;

  const stream = () => {
    opened ??= new Promise<void>((resolve) => {
      const source = new EventSource(`${base}/events?client=${client}`);
      source.onopen = () => resolve();
      source.onmessage = (message) => {
        const m = JSON.parse(message.data) as
          | { kind: 'event'; event: string; payload: unknown }
          | { kind: 'answer'; id: number; ok: boolean; value?: unknown; rejection?: unknown };
        if (m.kind === 'event') {
          for (const handler of [...(listeners.get(m.event) ?? [])]) {
            try {
              handler(m.payload);
            } catch (error) {
              // A page bug stays visible, as an uncaught error.
              setTimeout(() => {
                throw error;
              });
            }
          }
          return;
        }
        const call = waiting.get(m.id);
        if (!call) return;
        waiting.delete(m.id);
        if (m.ok) call.resolve(m.value);
        else call.reject(m.rejection);
      };
    });
    return opened;
  };

  Object.defineProperty(window, '__TAVRINE__', {
    configurable: false,
    writable: false,
    value: Object.freeze({
      async invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
        await stream();
        const id = nextId++;
        // The answer may come back on the stream before the post itself
        // completes: it is handed to the caller at once, never left unawaited.
        return new Promise<unknown>((resolve, reject) => {
          waiting.set(id, { resolve, reject });
          fetch(`${base}/invoke`, {
            method: 'POST',
            headers: { 'content-type': 'application/json' },
            body: JSON.stringify({ client, id, cmd, args: args ?? null }),
          }).catch((error: unknown) => {
            waiting.delete(id);
            reject(String(error));
          });
        });
      },
      async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
        await stream();
        let set = listeners.get(event);
        if (!set) listeners.set(event, (set = new Set()));
        const own = (payload: unknown) => handler(payload);
        set.add(own);
        return () => {
          listeners.get(event)?.delete(own);
        };
      },
    }),
  });
}
