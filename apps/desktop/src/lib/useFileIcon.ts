import { useEffect, useState } from 'react';
import {
  FALLBACK_ICON,
  ICON_LOGICAL_SIZE,
  iconKey,
  sharedIconResolver,
  type IconEntry,
  type IconResolver,
} from '@qel/protocol';
import { useDownloadClient } from '../ipc/context.js';

/**
 * The file-type icon of a row. The first display takes a cached entry
 * without touching its recency, else the generic glyph; the icon is asked
 * for only when the row appears or its icon key changes (a new name with the
 * same extension asks nothing), and swaps once to the answer.
 */
export function useFileIcon(fileName: string, resolver: IconResolver = sharedIconResolver): IconEntry {
  const client = useDownloadClient();
  const key = iconKey(fileName, ICON_LOGICAL_SIZE);
  const [shown, setShown] = useState(() => ({ key, entry: resolver.cache.peek(key) ?? FALLBACK_ICON }));

  useEffect(() => {
    let alive = true;
    const hit = resolver.cache.get(key);
    if (hit !== undefined) {
      setShown({ key, entry: hit });
    } else {
      setShown({ key, entry: FALLBACK_ICON });
      void resolver.resolve(client, fileName, ICON_LOGICAL_SIZE).then((entry) => {
        if (alive) setShown({ key, entry });
      });
    }
    return () => {
      alive = false;
    };
    // The name is read when the key changes, never on its own.
  }, [key, client, resolver]);

  if (shown.key === key) return shown.entry;
  return resolver.cache.peek(key) ?? FALLBACK_ICON;
}
