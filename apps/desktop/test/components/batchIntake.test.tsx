// "Add links": what it understood of the text, the native rename preview
// (newest answer only), the check that adds nothing, admission with its
// per-row refusals, the scheduled admission and the import.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { BatchIntakeOutcome, OutboundCandidate, RenamePreview, TextImport, VerifyReport } from '@qel/protocol';
import { BatchIntakeDialog, type BatchIntakeDialogProps } from '../../src/components/BatchIntakeDialog';
import { CLOCK_CHANGE_TEXT, PICK_DATE_TIME_TEXT } from '../../src/components/localTimeText';
import { download } from '../support/records';
import { flush } from '../support/fakeBridge';

afterEach(cleanup);

const A = 'https://files.example/a.zip';
const B = 'https://files.example/b.zip';
const C = 'https://files.example/c.zip';

function previewOf(mask: string, candidates: readonly OutboundCandidate[]): RenamePreview {
  return {
    rows: candidates.map((c) => ({
      id: c.id,
      name: mask.replace('*name*', c.url.split('/').pop()!.split('.')[0]!).replace('*ext*', 'zip').replace('*text*', c.text ?? ''),
      unavailable: mask.includes('*text*') && c.text === null ? ['*text*'] : [],
      duplicate: !mask.includes('*name*') && candidates.length > 1,
    })),
    provisional: mask.includes('*name*') ? ['*name*', '*ext*'] : [],
  };
}

const accepted = (c: OutboundCandidate): BatchIntakeOutcome => ({ outcome: 'accepted', id: c.id, download: download() });

function open(overrides: Partial<BatchIntakeDialogProps> = {}) {
  const props: BatchIntakeDialogProps = {
    initialText: '',
    adding: false,
    linkTexts: new Map(),
    importList: vi.fn(() => Promise.resolve(null)),
    preview: vi.fn((mask: string, candidates: readonly OutboundCandidate[]) => Promise.resolve(previewOf(mask, candidates))),
    verify: vi.fn(() => Promise.resolve({ rows: [], provisional: [] } as VerifyReport)),
    admit: vi.fn((candidates: readonly OutboundCandidate[]) => Promise.resolve(candidates.map(accepted))),
    admitAndSchedule: vi.fn((candidates: readonly OutboundCandidate[]) => Promise.resolve(candidates.map(accepted))),
    onClose: vi.fn(),
    ...overrides,
  };
  const view = render(<BatchIntakeDialog {...props} />);
  return { props, view };
}

const textArea = () => screen.getByRole('textbox', { name: 'One link per line' }) as HTMLTextAreaElement;
const typeText = (text: string) => fireEvent.change(textArea(), { target: { value: text } });
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const summary = () => document.querySelector('.intake__summary')?.textContent;
const rows = () => [...document.querySelectorAll('.intake__row')] as HTMLElement[];
const ACTIONS = ['Verify', 'Add without starting', /^Schedule/, /^Download/];

describe('what the text holds', () => {
  it('shows nothing to add for blank text, with every action disabled', () => {
    open({ initialText: '  \n\t\n' });
    expect(summary()).toBe('Nothing to add yet');
    expect(document.querySelector('.intake__rows')).toBeNull();
    for (const name of ACTIONS) expect(button(name).disabled).toBe(true);
  });

  it('counts valid, invalid and duplicate lines; an invalid line is shown with its reason and cannot be ticked', () => {
    open({ initialText: `${A}\n  ${A}  \r\nftp://files.example/x\r${B}\n\n` });
    expect(summary()).toBe('2 valid · 1 invalid · 1 duplicate ignored');
    expect(rows()).toHaveLength(3);
    const invalid = rows()[1]!;
    expect(invalid.classList.contains('intake__row--invalid')).toBe(true);
    expect(within(invalid).getByText('Only http and https URLs are supported.')).toBeTruthy();
    const box = within(invalid).getByRole('checkbox') as HTMLInputElement;
    expect(box.checked).toBe(false);
    expect(box.disabled).toBe(true);
    expect(button('Download 2 links').disabled).toBe(false);
  });

  it('offers 200 distinct lines and nothing at all for 201', () => {
    const lines = (n: number) => Array.from({ length: n }, (_, i) => `https://files.example/${i}.bin`).join('\n');
    open({ initialText: lines(200) });
    expect(summary()).toBe('200 valid');
    cleanup();
    open({ initialText: lines(201) });
    expect(summary()).toBe('201 links');
    expect(screen.getByRole('alert').textContent).toBe('201 links — more than the 200 this can add at once. Remove some and try again.');
    expect(rows()).toHaveLength(0);
    for (const name of ACTIONS) expect(button(name).disabled).toBe(true);
  });
});

describe('rename preview', () => {
  it('previews the default mask on the rows and names the provisional tokens', async () => {
    const { props } = open({ initialText: `${A}\n${B}` });
    await userEvent.click(screen.getByRole('checkbox', { name: 'Rename files with a mask' }));
    await act(flush);
    expect(props.preview).toHaveBeenLastCalledWith('*name*.*ext*', [
      { id: A, url: A, text: null },
      { id: B, url: B, text: null },
    ]);
    expect(rows().map((r) => r.querySelector('.intake__renamed')?.textContent)).toEqual(['→ a.zip', '→ b.zip']);
    expect(screen.getByText('*name*, *ext* may change when the download starts')).toBeTruthy();
  });

  it('uses each collected link’s own text, and says where typed lines have none', async () => {
    const { props } = open({ initialText: `${A}\n${B}`, linkTexts: new Map([[A, 'Manual']]) });
    await userEvent.click(screen.getByRole('checkbox', { name: 'Rename files with a mask' }));
    const mask = screen.getByRole('textbox', { name: 'Rename mask' });
    fireEvent.change(mask, { target: { value: '*text*.*ext*' } });
    await act(flush);
    expect(props.preview).toHaveBeenLastCalledWith('*text*.*ext*', [
      { id: A, url: A, text: 'Manual' },
      { id: B, url: B, text: null },
    ]);
    expect(rows()[0]!.querySelector('.intake__missing')).toBeNull();
    expect(rows()[1]!.querySelector('.intake__missing')?.textContent).toBe(' (*text* not available here)');
    // A mask without *name* gives the rows one name.
    expect(rows()[0]!.querySelector('.intake__shared')?.textContent).toBe(' · shared name');
    expect(screen.getByText(/^Some links produce the same name/)).toBeTruthy();
  });

  it('applies only the newest answer, and a refused mask disables the actions until it previews cleanly', async () => {
    const answers: { resolve: (p: RenamePreview) => void; reject: (e: unknown) => void; mask: string }[] = [];
    const preview = vi.fn(
      (mask: string) => new Promise<RenamePreview>((resolve, reject) => answers.push({ resolve, reject, mask })),
    );
    open({ initialText: A, preview });
    await userEvent.click(screen.getByRole('checkbox', { name: 'Rename files with a mask' }));
    const mask = screen.getByRole('textbox', { name: 'Rename mask' });
    fireEvent.change(mask, { target: { value: '*nope*' } });
    fireEvent.change(mask, { target: { value: '*name*-x.*ext*' } });
    expect(answers.map((a) => a.mask)).toEqual(['*name*.*ext*', '*nope*', '*name*-x.*ext*']);
    await act(async () => {
      answers[2]!.resolve(previewOf('*name*-x.*ext*', [{ id: A, url: A, text: null }]));
      answers[1]!.reject({ code: 'invalid_rename_mask', message: 'unknown token' });
      answers[0]!.resolve(previewOf('*name*.*ext*', [{ id: A, url: A, text: null }]));
      await flush();
    });
    expect(rows()[0]!.querySelector('.intake__renamed')?.textContent).toBe('→ a-x.zip');
    expect(screen.queryByRole('alert')).toBeNull();

    fireEvent.change(mask, { target: { value: '*' } });
    await act(async () => {
      answers[3]!.reject({ code: 'invalid_rename_mask', message: 'a token was opened with * and never closed' });
      await flush();
    });
    expect(screen.getByRole('alert').textContent).toBe('a token was opened with * and never closed');
    for (const name of ACTIONS) expect(button(name).disabled).toBe(true);
    // Off again: no mask, nothing blocks.
    await userEvent.click(screen.getByRole('checkbox', { name: 'Rename files with a mask' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(button('Download 1 link').disabled).toBe(false);
  });
});

describe('verify', () => {
  it('reports what would happen without adding anything, and forgets it when the text changes but not for a tick', async () => {
    const report: VerifyReport = {
      rows: [
        {
          id: A, url: A, rejection: null, probed: true, status: 200, sizeBytes: 1536, filename: 'a.zip',
          filenameProvisional: true, destinationOccupied: true, renamePreview: null, renameUnavailable: [],
        },
        {
          id: B, url: B, rejection: null, probed: true, status: 404, sizeBytes: null, filename: null,
          filenameProvisional: false, destinationOccupied: false, renamePreview: null, renameUnavailable: [],
        },
      ],
      provisional: [],
    };
    const { props } = open({ initialText: `${A}\n${B}`, verify: vi.fn(() => Promise.resolve(report)) });
    await userEvent.click(button('Verify'));
    await act(flush);
    expect(props.verify).toHaveBeenCalledWith(
      [{ id: A, url: A, text: null }, { id: B, url: B, text: null }],
      null,
    );
    expect(props.admit).not.toHaveBeenCalled();
    const block = document.querySelector('.intake__verify') as HTMLElement;
    expect(within(block).getByText('Checked 2 links. Nothing was added.')).toBeTruthy();
    const facts = [...block.querySelectorAll('li')].map((li) => [...li.querySelectorAll('.intake__verifyFact')].map((f) => f.textContent));
    expect(facts).toEqual([
      ['Reachable · 200', '1.5 KiB', 'a.zip · provisional', 'That name is already taken'],
      ['Answered 404', 'Unknown size'],
    ]);
    await userEvent.click(within(rows()[1]!).getByRole('checkbox'));
    expect(document.querySelector('.intake__verify')).not.toBeNull();
    typeText(A);
    expect(document.querySelector('.intake__verify')).toBeNull();
  });
});

describe('admission', () => {
  it('closes when every row was accepted', async () => {
    const { props } = open({ initialText: `${A}\n${B}` });
    await userEvent.click(button('Download 2 links'));
    await act(flush);
    expect(props.admit).toHaveBeenCalledWith(expect.any(Array), null, 'downloadNow');
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });

  it('keeps only the refused, unticked and invalid lines, with the refusal on its row', async () => {
    const admit = vi.fn((candidates: readonly OutboundCandidate[]) =>
      Promise.resolve(
        candidates.map((c): BatchIntakeOutcome =>
          c.id === B
            ? { outcome: 'rejected', id: c.id, error: { code: 'destination_unavailable', message: 'the download folder could not be used' } }
            : accepted(c),
        ),
      ),
    );
    const { props } = open({ initialText: `${A}\nnot a link\n${B}\n${C}`, admit });
    await userEvent.click(within(rows()[3]!).getByRole('checkbox'));
    await userEvent.click(button('Add without starting'));
    await act(flush);
    expect(admit).toHaveBeenCalledWith(
      [{ id: A, url: A, text: null }, { id: B, url: B, text: null }],
      null,
      'addOnly',
    );
    expect(props.onClose).not.toHaveBeenCalled();
    expect(textArea().value).toBe(`not a link\n${B}\n${C}`);
    expect(within(rows()[1]!).getByRole('alert').textContent).toBe('the download folder could not be used');
    // The untick survives the new text.
    expect((within(rows()[2]!).getByRole('checkbox') as HTMLInputElement).checked).toBe(false);
  });

  it('closes on an empty answer: a call that failed as a whole reports in the add bar', async () => {
    const { props } = open({ initialText: A, admit: vi.fn(() => Promise.resolve([])) });
    await userEvent.click(button('Download 1 link'));
    await act(flush);
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });

  it('admits once for two presses in one instant', async () => {
    const admit = vi.fn(() => new Promise<BatchIntakeOutcome[]>(() => {}));
    open({ initialText: A, admit });
    const download = button('Download 1 link');
    fireEvent.click(download);
    fireEvent.click(download);
    fireEvent.click(button('Add without starting'));
    await act(flush);
    expect(admit).toHaveBeenCalledTimes(1);
  });

  it('is busy while an admission is in flight', () => {
    open({ initialText: A, adding: true });
    for (const name of [/Add without starting$/, /Schedule…$/, /Download 1 link$/]) expect(button(name).disabled).toBe(true);
    expect(button('Verify').disabled).toBe(false);
  });
});

describe('scheduled admission', () => {
  it('reveals the field first, then refuses an empty or impossible time before sending, then admits and schedules', async () => {
    const { props } = open({ initialText: `${A}\n${B}` });
    await userEvent.click(button('Schedule…'));
    const field = screen.getByRole('textbox', { name: 'Start no earlier than' });
    expect(document.activeElement).toBe(field);
    expect(screen.getByText('Start no earlier than', { selector: 'label' }).getAttribute('for')).toBe(field.id);
    await userEvent.click(button('Schedule 2'));
    expect(screen.getByRole('alert').textContent).toBe(PICK_DATE_TIME_TEXT);
    fireEvent.change(field, { target: { value: '2026-03-08 02:15' } });
    expect(screen.queryByRole('alert')).toBeNull();
    await userEvent.click(button('Schedule 2'));
    expect(screen.getByRole('alert').textContent).toBe(CLOCK_CHANGE_TEXT);
    fireEvent.change(field, { target: { value: '2026-02-30 10:00' } });
    await userEvent.click(button('Schedule 2'));
    expect(screen.getByRole('alert').textContent).toMatch(/^There is no 30 February 2026/);
    expect(props.admitAndSchedule).not.toHaveBeenCalled();

    fireEvent.change(field, { target: { value: '2026-10-08 23:04' } });
    await userEvent.click(button('Schedule 2'));
    await act(flush);
    expect(props.admitAndSchedule).toHaveBeenCalledWith(expect.any(Array), null, new Date(2026, 9, 8, 23, 4).getTime());
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });

  it('shows a refused schedule under the note and keeps the text', async () => {
    const { props } = open({
      initialText: A,
      admitAndSchedule: vi.fn(() => Promise.reject({ code: 'schedule_not_future', message: 'pick a time that has not already passed' })),
    });
    await userEvent.click(button('Schedule…'));
    fireEvent.change(screen.getByRole('textbox', { name: 'Start no earlier than' }), { target: { value: '2020-01-01 10:00' } });
    await userEvent.click(button('Schedule 1'));
    await act(flush);
    expect(screen.getByRole('alert').textContent).toBe('pick a time that has not already passed');
    expect(textArea().value).toBe(A);
    expect(props.onClose).not.toHaveBeenCalled();
  });
});

describe('import', () => {
  it('fills the text from the file and names it until the text is edited', async () => {
    const file: TextImport = { fileName: 'links.txt', text: `${A}\n\n${B}\n`, bytes: 60 };
    open({ initialText: C, importList: vi.fn(() => Promise.resolve(file)) });
    await userEvent.click(button('Import .txt…'));
    await act(flush);
    expect(textArea().value).toBe(file.text);
    expect(screen.getByRole('status').textContent).toBe('links.txt · 2 non-empty lines');
    typeText(A);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('shows a refused import and leaves the text; a cancelled picker shows nothing', async () => {
    const importList = vi
      .fn<() => Promise<TextImport | null>>()
      .mockResolvedValueOnce(null)
      .mockRejectedValueOnce({ code: 'file_too_large', message: 'that file is larger than the 2 MB this import reads' });
    open({ initialText: C, importList });
    await userEvent.click(button('Import .txt…'));
    await act(flush);
    expect(screen.queryByRole('alert')).toBeNull();
    await userEvent.click(button('Import .txt…'));
    await act(flush);
    expect(screen.getByRole('alert').textContent).toBe('that file is larger than the 2 MB this import reads');
    expect(textArea().value).toBe(C);
  });
});
