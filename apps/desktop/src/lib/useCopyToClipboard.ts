import { useCallback, useEffect, useRef, useState } from 'react';
import { createCopyController, type CopyController, type CopyState } from '@qel/protocol';

export interface CopyToClipboard {
  state: CopyState;
  /** Writes exactly `text`; only a host that accepted it announces "copied". */
  copy(text: string): Promise<void>;
}

/** The copy state of one control; its reset timer goes with the owner. */
export function useCopyToClipboard(): CopyToClipboard {
  const [state, setState] = useState<CopyState>('idle');
  const controller = useRef<CopyController | null>(null);

  useEffect(() => {
    const own = createCopyController({ onChange: setState });
    controller.current = own;
    return () => {
      own.dispose();
      if (controller.current === own) controller.current = null;
    };
  }, []);

  const copy = useCallback((text: string) => controller.current?.copy(text) ?? Promise.resolve(), []);
  return { state, copy };
}
