// The update and install notices under axe-core's WCAG A and AA rules. The
// browser audit cannot bring them up: an offered update needs the real
// update host. Contrast needs a layout, which this document has not; the
// strips share the notice style that the browser audit measures elsewhere.
import { cleanup, render, screen } from '@testing-library/react';
import axe from 'axe-core';
import { afterEach, describe, expect, it } from 'vitest';
import type { MacInstallProblem } from '@qel/protocol';
import { InstallNotice, UpdateNotice } from '../../src/components/Notices';
import type { UpdateData, UpdateState } from '../../src/state';

afterEach(cleanup);

const idle = async () => undefined;
const state = (data: Partial<UpdateData>): UpdateState => ({
  notice: { state: 'none' },
  install: { state: 'idle' },
  check: { state: 'idle' },
  installNow: idle,
  remindLater: idle,
  skipThisVersion: idle,
  checkNow: idle,
  ...data,
});

async function faults(container: HTMLElement): Promise<string[]> {
  const { violations } = await axe.run(container, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
    rules: { 'color-contrast': { enabled: false } },
  });
  return violations.flatMap((v) => v.nodes.map((n) => `${v.id} ${n.target.join(' ')}`));
}

describe('the notice strips', () => {
  it.each<[string, UpdateData['install'], UpdateData['notice'], MacInstallProblem, string]>([
    ['a failed install', { state: 'failed', version: '1.1.0', message: 'The installer did not start.' }, { state: 'none' }, null, 'Update not installed'],
    ['an install running', { state: 'installing', version: '1.1.0' }, { state: 'none' }, null, 'Installing update'],
    ['an offered update', { state: 'idle' }, { state: 'available', version: '1.1.0' }, null, 'Update available'],
    ['an update it cannot install itself', { state: 'idle' }, { state: 'available', version: '1.1.0' }, 'elsewhere', 'Update available'],
  ])('%s: a named status with nothing axe faults', async (_, install, notice, problem, name) => {
    const { container } = render(
      <>
        <InstallNotice problem={problem} />
        <UpdateNotice update={state({ install, notice })} installProblem={problem} />
      </>,
    );
    expect(screen.getByRole('status', { name })).toBeTruthy();
    if (problem !== null) expect(screen.getByRole('status', { name: 'Installation incomplete' })).toBeTruthy();
    expect(await faults(container)).toEqual([]);
  });
});
