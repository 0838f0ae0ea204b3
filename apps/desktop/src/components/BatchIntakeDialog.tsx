import { useEffect, useMemo, useRef, useState } from 'react';
import {
  formatSize,
  parseIntakeInput,
  resolveLocalInput,
  submittableCandidates,
  type BatchIntakeOutcome,
  type IntakeParse,
  type OutboundCandidate,
  type RenamePreview,
  type TextImport,
  type VerifyReport,
  type VerifyRow,
} from '@qel/protocol';
import { Button, joinClasses } from '@qel/ui';
import { messageOf, type AdmissionIntent } from '../ipc';
import { Dialog } from './Dialog';
import { localInputRefusal } from './localTimeText';
import { DateTimeField } from './TimePicker';

export const DEFAULT_RENAME_MASK = '*name*.*ext*';
const SCHEDULE_FIELD_ID = 'intake-schedule-at';

export interface BatchIntakeDialogProps {
  initialText: string;
  /** An admission is in flight (the download list's `adding`). */
  adding: boolean;
  /** Each collected link's own text, keyed by its exact address. */
  linkTexts: ReadonlyMap<string, string>;
  importList: () => Promise<TextImport | null>;
  preview: (mask: string, candidates: readonly OutboundCandidate[]) => Promise<RenamePreview>;
  verify: (candidates: readonly OutboundCandidate[], mask: string | null) => Promise<VerifyReport>;
  admit: (candidates: readonly OutboundCandidate[], mask: string | null, intent: AdmissionIntent) => Promise<BatchIntakeOutcome[]>;
  admitAndSchedule: (candidates: readonly OutboundCandidate[], mask: string | null, at: number) => Promise<BatchIntakeOutcome[]>;
  onClose: () => void;
}

/** The footer's count; it never states a count the list does not show. */
export function summarize(parse: IntakeParse): string {
  if (parse.overBound) return `${parse.distinctCount} links`;
  if (parse.candidates.length === 0) return 'Nothing to add yet';
  let text = `${parse.validCount} valid`;
  if (parse.invalidCount > 0) text += ` · ${parse.invalidCount} invalid`;
  if (parse.duplicateCount === 1) text += ' · 1 duplicate ignored';
  else if (parse.duplicateCount > 1) text += ` · ${parse.duplicateCount} duplicates ignored`;
  return text;
}

export function nonEmptyLineCount(text: string): number {
  return text.split(/\r\n|\r|\n/).filter((line) => line.trim() !== '').length;
}

function reachability(row: VerifyRow): string {
  if (row.status === null) return 'No answer';
  return row.status >= 200 && row.status <= 299 ? `Reachable · ${row.status}` : `Answered ${row.status}`;
}

function verifyFacts(row: VerifyRow): string[] {
  const facts = [reachability(row), row.sizeBytes === null ? 'Unknown size' : formatSize(row.sizeBytes)];
  if (row.filename !== null) {
    facts.push(`${row.renamePreview ?? row.filename}${row.filenameProvisional ? ' · provisional' : ''}`);
  }
  if (row.destinationOccupied) facts.push('That name is already taken');
  return facts;
}

/**
 * "Add links": many addresses at once, each shown as understood, with an
 * optional rename mask the native side previews and expands, a check that
 * adds nothing, and admission started, held or scheduled. Names come only
 * from the native side; nothing here is optimistic.
 */
export function BatchIntakeDialog({
  initialText,
  adding,
  linkTexts,
  importList,
  preview: requestPreview,
  verify,
  admit,
  admitAndSchedule,
  onClose,
}: BatchIntakeDialogProps) {
  const [text, setText] = useState(initialText);
  const [importedFrom, setImportedFrom] = useState<string | null>(null);
  const [importFailure, setImportFailure] = useState<string | null>(null);
  const [importing, setImporting] = useState(false);
  const [scheduling, setScheduling] = useState(false);
  const [scheduleInput, setScheduleInput] = useState('');
  const [scheduleError, setScheduleError] = useState<string | null>(null);
  const [report, setReport] = useState<VerifyReport | null>(null);
  const [verifying, setVerifying] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const [mask, setMask] = useState(DEFAULT_RENAME_MASK);
  const [preview, setPreview] = useState<RenamePreview | null>(null);
  const [maskError, setMaskError] = useState<string | null>(null);
  const [unticked, setUnticked] = useState<ReadonlySet<string>>(() => new Set());
  const [rejections, setRejections] = useState<ReadonlyMap<string, string>>(() => new Map());

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const parse = useMemo(() => parseIntakeInput(text), [text]);
  const submittable = useMemo(() => submittableCandidates(parse, unticked), [parse, unticked]);
  // A line the user edited no longer matches its map entry and so loses its text.
  const outbound = useMemo<OutboundCandidate[]>(
    () => submittable.map((c) => ({ id: c.id, url: c.url, text: linkTexts.get(c.url) ?? c.text })),
    [submittable, linkTexts],
  );
  const outboundKey = JSON.stringify(outbound);
  const maskOrNull = renaming ? mask : null;

  // The newest preview request wins; older answers are dropped. The latest
  // operation is used, so an owner may hand a fresh one at every drawing.
  const previewSeq = useRef(0);
  const latestPreview = useRef(requestPreview);
  latestPreview.current = requestPreview;
  useEffect(() => {
    const seq = ++previewSeq.current;
    if (!renaming || outbound.length === 0) {
      setPreview(null);
      setMaskError(null);
      return;
    }
    latestPreview.current(mask, outbound).then(
      (answer) => {
        if (!alive.current || seq !== previewSeq.current) return;
        setPreview(answer);
        setMaskError(null);
      },
      (failure: unknown) => {
        if (!alive.current || seq !== previewSeq.current) return;
        setPreview(null);
        setMaskError(messageOf(failure));
      },
    );
    // `outboundKey` stands for the list: a redraw with equal candidates sends nothing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [renaming, mask, outboundKey]);

  const previewById = useMemo(() => new Map((preview?.rows ?? []).map((row) => [row.id, row])), [preview]);
  const maskBlocks = renaming && maskError !== null;
  const actionsDisabled = submittable.length === 0 || maskBlocks;
  const count = submittable.length;

  const editText = (next: string) => {
    setText(next);
    setImportedFrom(null);
    setImportFailure(null);
    setReport(null);
  };

  const runImport = async () => {
    if (importing) return;
    setImporting(true);
    setImportFailure(null);
    try {
      const file = await importList();
      if (!alive.current || file === null) return;
      setText(file.text);
      setImportedFrom(file.fileName);
      setUnticked(new Set());
      setRejections(new Map());
      setReport(null);
    } catch (failure) {
      if (!alive.current) return;
      setImportedFrom(null);
      setImportFailure(messageOf(failure));
    } finally {
      if (alive.current) setImporting(false);
    }
  };

  const runVerify = async () => {
    if (verifying || outbound.length === 0) return;
    setVerifying(true);
    try {
      const answer = await verify(outbound, maskOrNull);
      if (alive.current) setReport(answer);
    } catch {
      // A check that fails as a whole shows nothing; the button comes back.
    } finally {
      if (alive.current) setVerifying(false);
    }
  };

  // Accepted lines leave the text, so confirming again cannot add them twice.
  const settle = (outcomes: BatchIntakeOutcome[]) => {
    const refused = new Map<string, string>();
    for (const outcome of outcomes) {
      if (outcome.outcome === 'rejected') refused.set(outcome.id, messageOf(outcome.error));
    }
    if (refused.size === 0) {
      onClose();
      return;
    }
    const sent = new Set(outbound.map((c) => c.id));
    const left = parse.candidates.filter((c) => !sent.has(c.id) || refused.has(c.id)).map((c) => c.url);
    setRejections(refused);
    setText(left.join('\n'));
    setImportedFrom(null);
    setReport(null);
  };

  // Read and set before any drawing: two presses in one instant admit once.
  const admitting = useRef(false);

  const runAdmit = async (intent: AdmissionIntent) => {
    if (adding || admitting.current || outbound.length === 0) return;
    admitting.current = true;
    try {
      const outcomes = await admit(outbound, maskOrNull, intent);
      if (alive.current) settle(outcomes);
    } finally {
      admitting.current = false;
    }
  };

  const runScheduled = async () => {
    if (adding || admitting.current || outbound.length === 0) return;
    const resolved = resolveLocalInput(scheduleInput);
    if (!resolved.ok) {
      setScheduleError(localInputRefusal(resolved));
      return;
    }
    setScheduleError(null);
    admitting.current = true;
    let outcomes: BatchIntakeOutcome[];
    try {
      outcomes = await admitAndSchedule(outbound, maskOrNull, resolved.at);
    } catch (failure) {
      // The admitted rows stay in the list, not started; the text stays.
      if (alive.current) setScheduleError(messageOf(failure));
      return;
    } finally {
      admitting.current = false;
    }
    if (alive.current) settle(outcomes);
  };

  const pressSchedule = () => {
    if (!scheduling) setScheduling(true);
    else void runScheduled();
  };

  const sharedNames = renaming && maskError === null && (preview?.rows.some((row) => row.duplicate) ?? false);
  const provisional = renaming && maskError === null && preview !== null && preview.provisional.length > 0;

  return (
    <Dialog
      title="Add links"
      onClose={onClose}
      wide
      footer={
        <>
          <span className="intake__summary">{summarize(parse)}</span>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="ghost" loading={verifying} disabled={actionsDisabled} onClick={() => void runVerify()}>
            Verify
          </Button>
          <Button variant="ghost" loading={adding} disabled={actionsDisabled} onClick={() => void runAdmit('addOnly')}>
            Add without starting
          </Button>
          <Button variant="ghost" loading={adding} disabled={actionsDisabled} onClick={pressSchedule}>
            {scheduling ? `Schedule ${count}` : 'Schedule…'}
          </Button>
          <Button variant="primary" loading={adding} disabled={actionsDisabled} onClick={() => void runAdmit('downloadNow')}>
            {count === 1 ? 'Download 1 link' : `Download ${count} links`}
          </Button>
        </>
      }
    >
      <div className="intake__import">
        <Button loading={importing} onClick={() => void runImport()}>
          Import .txt…
        </Button>
        {importedFrom !== null ? (
          <span className="intake__imported" role="status">
            {importedFrom} · {nonEmptyLineCount(text)} non-empty lines
          </span>
        ) : null}
      </div>
      {importFailure !== null ? (
        <p className="intake__failure" role="alert">
          {importFailure}
        </p>
      ) : null}

      <div className="intake__rename">
        <label className="intake__renameToggle">
          <input
            type="checkbox"
            checked={renaming}
            onChange={(event) => {
              setRenaming(event.target.checked);
              setReport(null);
            }}
          />
          Rename files with a mask
        </label>
        {renaming ? (
          <input
            className="intake__maskField"
            type="text"
            aria-label="Rename mask"
            spellCheck={false}
            autoComplete="off"
            value={mask}
            onChange={(event) => {
              setMask(event.target.value);
              setReport(null);
            }}
          />
        ) : null}
        {scheduling ? (
          <div className="intake__scheduleInline">
            <label className="intake__scheduleLabel" htmlFor={SCHEDULE_FIELD_ID}>
              Start no earlier than
            </label>
            <DateTimeField
              id={SCHEDULE_FIELD_ID}
              label="Start no earlier than"
              value={scheduleInput}
              autoFocus
              alignPanel="end"
              onChange={(next) => {
                setScheduleInput(next);
                setScheduleError(null);
              }}
            />
          </div>
        ) : null}
      </div>
      {renaming && maskError !== null ? (
        <p className="intake__failure" role="alert">
          {maskError}
        </p>
      ) : null}

      {scheduling ? (
        <div className="intake__schedule">
          <p className="intake__provisional">
            One time for all of them. Each download keeps its own, so any of them can be rescheduled afterwards.
          </p>
          {scheduleError !== null ? (
            <p className="intake__failure" role="alert">
              {scheduleError}
            </p>
          ) : null}
        </div>
      ) : null}

      {sharedNames ? (
        <p className="intake__provisional" role="status">
          Some links produce the same name — marked below. They will be numbered apart when added; the number cannot be
          shown here because it is chosen against the folder.
        </p>
      ) : null}

      {report !== null ? (
        <div className="intake__verify" role="status">
          <p className="intake__verifyHeading">
            {report.rows.length === 1 ? 'Checked 1 link. Nothing was added.' : `Checked ${report.rows.length} links. Nothing was added.`}
          </p>
          <ul className="intake__verifyRows">
            {report.rows.map((row) => (
              <li key={row.id}>
                <span className="intake__verifyUrl" title={row.url}>
                  {row.url}
                </span>
                {row.rejection !== null ? (
                  <span className="intake__verifyBad">{messageOf(row.rejection)}</span>
                ) : (
                  verifyFacts(row).map((fact, i) => (
                    <span key={i} className="intake__verifyFact" title={fact}>
                      {fact}
                    </span>
                  ))
                )}
              </li>
            ))}
          </ul>
        </div>
      ) : null}

      {provisional ? (
        <p className="intake__provisional" role="status">
          {preview.provisional.join(', ')} may change when the download starts
        </p>
      ) : null}

      <label className="intake__label" htmlFor="intake-text">
        One link per line
      </label>
      <textarea
        id="intake-text"
        className="intake__textarea"
        rows={6}
        spellCheck={false}
        autoComplete="off"
        placeholder={'https://example.com/files/first.zip\nhttps://example.com/files/second.iso'}
        value={text}
        onChange={(event) => editText(event.target.value)}
      />

      {parse.overBound ? (
        <p className="intake__over" role="alert">
          {parse.distinctCount} links — more than the 200 this can add at once. Remove some and try again.
        </p>
      ) : null}

      {parse.candidates.length > 0 ? (
        <ul className="intake__rows">
          {parse.candidates.map((candidate) => {
            const valid = candidate.validation.ok;
            const renamed = renaming ? previewById.get(candidate.id) : undefined;
            const refusal = rejections.get(candidate.id);
            return (
              <li key={candidate.id} className={joinClasses('intake__row', !valid && 'intake__row--invalid')}>
                <label className="intake__pick">
                  <input
                    type="checkbox"
                    checked={valid && !unticked.has(candidate.id)}
                    disabled={!valid}
                    onChange={() =>
                      setUnticked((before) => {
                        const next = new Set(before);
                        if (next.has(candidate.id)) next.delete(candidate.id);
                        else next.add(candidate.id);
                        return next;
                      })
                    }
                  />
                  <span className="intake__url" title={candidate.url}>
                    {candidate.url}
                  </span>
                  {renamed ? (
                    <span className="intake__renamed">
                      → {renamed.name}
                      {renamed.duplicate ? <span className="intake__shared"> · shared name</span> : null}
                      {renamed.unavailable.length > 0 ? (
                        <span className="intake__missing"> ({renamed.unavailable.join(', ')} not available here)</span>
                      ) : null}
                    </span>
                  ) : null}
                </label>
                {!candidate.validation.ok ? <span className="intake__reason">{candidate.validation.reason}</span> : null}
                {refusal !== undefined ? (
                  <span className="intake__reason" role="alert">
                    {refusal}
                  </span>
                ) : null}
              </li>
            );
          })}
        </ul>
      ) : null}
    </Dialog>
  );
}
