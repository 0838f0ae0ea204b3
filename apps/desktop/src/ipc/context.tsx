import { createContext, useContext, type ReactNode } from 'react';
import type { DownloadClient } from './client.js';

const DownloadClientContext = createContext<DownloadClient | null>(null);

/** Makes `client` the ambient command client of every view beneath it. */
export function DownloadClientProvider({ client, children }: { client: DownloadClient; children?: ReactNode }) {
  return <DownloadClientContext value={client}>{children}</DownloadClientContext>;
}

/** The ambient command client; fails outside every provider. */
export function useDownloadClient(): DownloadClient {
  const client = useContext(DownloadClientContext);
  if (client === null) throw new Error('useDownloadClient must be used within a DownloadClientProvider');
  return client;
}
