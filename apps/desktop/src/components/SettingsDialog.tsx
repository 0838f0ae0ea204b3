import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import type { DownloadWindowMode, MacInstallProblem, ProxyTestReport } from '@qel/protocol';
import { Button, joinClasses } from '@qel/ui';
import type { DownloadClient } from '../ipc';
import { useSettings, type UpdateState } from '../state';
import { Dialog } from './Dialog';
import { DownloadsPanel, GeneralPanel, NetworkPanel, UpdatesPanel, type WindowEdit } from './SettingsPanels';
import {
  INITIAL_EDITOR,
  INITIAL_SPEED,
  SETTINGS_TABS,
  mirrorSpeed,
  proxyEditOf,
  seedEditor,
  typedSpeedBps,
  type ProxyEditor,
  type SettingsTab,
  type SpeedControls,
} from './settingsRules';
import type { TimeFieldHandle } from './TimePicker';

export interface SettingsDialogProps {
  client: DownloadClient;
  update: UpdateState;
  installProblem: MacInstallProblem;
  onClose: () => void;
}

export const SET_BOTH_TIMES_TEXT = 'Set both times first, then turn the window on.';

function SettingsTabs({ tab, select }: { tab: SettingsTab; select: (tab: SettingsTab) => void }) {
  const refs = useRef(new Map<SettingsTab, HTMLButtonElement>());
  const onKeyDown = (event: KeyboardEvent) => {
    const at = SETTINGS_TABS.findIndex((t) => t.id === tab);
    const last = SETTINGS_TABS.length - 1;
    const target =
      event.key === 'ArrowRight'
        ? (at + 1) % SETTINGS_TABS.length
        : event.key === 'ArrowLeft'
          ? (at + last) % SETTINGS_TABS.length
          : event.key === 'Home'
            ? 0
            : event.key === 'End'
              ? last
              : null;
    if (target === null) return;
    event.preventDefault();
    const next = SETTINGS_TABS[target]!.id;
    select(next);
    refs.current.get(next)?.focus();
  };
  return (
    <div className="settings__tabs" role="tablist" aria-label="Settings categories" onKeyDown={onKeyDown}>
      {SETTINGS_TABS.map(({ id, label }) => {
        const selected = id === tab;
        return (
          <button
            key={id}
            ref={(element) => {
              if (element) refs.current.set(id, element);
              else refs.current.delete(id);
            }}
            type="button"
            role="tab"
            id={`settings-tab-${id}`}
            aria-selected={selected}
            aria-controls={`settings-panel-${id}`}
            tabIndex={selected ? 0 : -1}
            className={joinClasses('settings__tab', selected && 'settings__tab--active')}
            onClick={() => select(id)}
          >
            {label}
          </button>
        );
      })}
    </div>
  );
}

/**
 * "Settings": every user setting, shown as the native side answered it.
 * Everything a person types lives here rather than in a panel, so moving
 * between tabs never discards an edit, a typed password or a test in flight.
 */
export function SettingsDialog({ client, update, installProblem, onClose }: SettingsDialogProps) {
  const settings = useSettings(client);
  const [tab, setTab] = useState<SettingsTab>('general');

  // Speed: the mode, number and unit shown, mirrored from the stored limit.
  const [speed, setSpeed] = useState<SpeedControls>(INITIAL_SPEED);
  const [speedText, setSpeedText] = useState(String(INITIAL_SPEED.amount));
  const shownSpeed = useRef(speed);
  shownSpeed.current = speed;
  useEffect(() => {
    if (settings.loading) return;
    const stored = settings.globalDownloadLimitBps;
    const next = mirrorSpeed(stored, shownSpeed.current);
    setSpeed(next);
    // Unlimited keeps the number shown, as typed.
    if (stored !== null) setSpeedText(String(next.amount));
  }, [settings.globalDownloadLimitBps, settings.loading]);

  // The download window's two boxes, mirrored from the stored times.
  const [windowStart, setWindowStart] = useState('');
  const [windowEnd, setWindowEnd] = useState('');
  const [windowError, setWindowError] = useState<string | null>(null);
  const [pendingMode, setPendingMode] = useState<DownloadWindowMode | null>(null);
  const startRef = useRef<TimeFieldHandle>(null);
  const endRef = useRef<TimeFieldHandle>(null);
  useEffect(() => {
    setWindowStart(settings.downloadWindowStart ?? '');
    setWindowEnd(settings.downloadWindowEnd ?? '');
  }, [settings.downloadWindowStart, settings.downloadWindowEnd]);

  // The proxy editor, seeded from the saved configuration while untouched.
  const [editor, setEditor] = useState<ProxyEditor>(INITIAL_EDITOR);
  const [proxyError, setProxyError] = useState<string | null>(null);
  const [testDestination, setTestDestination] = useState('');
  const [testing, setTesting] = useState(false);
  const [testReport, setTestReport] = useState<ProxyTestReport | null>(null);
  useEffect(() => {
    if (!editor.touched && settings.proxy !== null) setEditor(seedEditor(settings.proxy));
  }, [settings.proxy, editor.touched]);

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const openFirstEmptyTime = () => (windowStart === '' ? startRef : endRef).current?.focusAndOpen();

  // `withTimes` false: only the mode changes (turning the window off never
  // fails over half-typed or equal times).
  const applyWindow = async (mode: DownloadWindowMode, withTimes = true) => {
    const eitherEmpty = windowStart === '' || windowEnd === '';
    if (mode === 'window' && eitherEmpty) {
      setWindowError(SET_BOTH_TIMES_TEXT);
      openFirstEmptyTime();
      return;
    }
    // Null leaves the stored time as it is; an empty text would be refused.
    const sendTimes = withTimes && !eitherEmpty;
    const refusal = await settings.setDownloadWindow(mode, sendTimes ? windowStart : null, sendTimes ? windowEnd : null);
    if (!alive.current) return;
    setWindowError(refusal);
    if (refusal === null) setPendingMode(null);
  };

  const chooseMode = (mode: DownloadWindowMode) => {
    if (mode === 'window' && (windowStart === '' || windowEnd === '')) {
      setPendingMode('window');
      setWindowError(null);
      openFirstEmptyTime();
      return;
    }
    setPendingMode(null);
    void applyWindow(mode, mode === 'window');
  };

  const windowEdit: WindowEdit = {
    start: windowStart,
    end: windowEnd,
    error: windowError,
    modeShown: pendingMode ?? settings.downloadWindowMode ?? 'off',
    edited:
      pendingMode !== null ||
      windowStart !== (settings.downloadWindowStart ?? '') ||
      windowEnd !== (settings.downloadWindowEnd ?? ''),
    startRef,
    endRef,
    setStart: (text) => {
      setWindowStart(text);
      setWindowError(null);
    },
    setEnd: (text) => {
      setWindowEnd(text);
      setWindowError(null);
    },
    chooseMode,
    apply: () => void applyWindow(pendingMode ?? settings.downloadWindowMode ?? 'off'),
  };

  const sendSpeed = (limited: boolean, text: string, unit: SpeedControls['unit']) => {
    if (!limited) {
      void settings.setGlobalLimit(null);
      return;
    }
    void settings.setGlobalLimit(typedSpeedBps(text, unit));
  };

  const speedEdit = {
    controls: speed,
    text: speedText,
    chooseLimited: (limited: boolean) => {
      setSpeed((s) => ({ ...s, limited }));
      sendSpeed(limited, speedText, speed.unit);
    },
    type: (text: string) => setSpeedText(text),
    leave: () => {
      if (typedSpeedBps(speedText, speed.unit) !== settings.globalDownloadLimitBps) sendSpeed(true, speedText, speed.unit);
    },
    chooseUnit: (unit: SpeedControls['unit']) => {
      setSpeed((s) => ({ ...s, unit }));
      sendSpeed(true, speedText, unit);
    },
  };

  const editProxy = (change: Partial<ProxyEditor>) => {
    setEditor((e) => ({ ...e, ...change, touched: true }));
    setProxyError(null);
  };

  const applyProxy = async () => {
    const refusal = await settings.setProxy(proxyEditOf(editor));
    if (!alive.current) return;
    if (refusal !== null) {
      setProxyError(refusal);
      return;
    }
    setProxyError(null);
    // The typed password goes at once; the editor is seeded again from the answer.
    setEditor((e) => ({ ...e, password: '', clearPassword: false, touched: false }));
  };

  const runTest = async () => {
    if (testing) return;
    setTesting(true);
    setTestReport(null);
    try {
      const report = await client.testProxyConnection(testDestination);
      if (alive.current) setTestReport(report);
    } catch {
      // A test that fails as a whole shows no report; "Test" comes back.
    } finally {
      if (alive.current) setTesting(false);
    }
  };

  const panelProps = (id: SettingsTab) => ({
    id: `settings-panel-${id}`,
    role: 'tabpanel',
    'aria-labelledby': `settings-tab-${id}`,
    className: 'settings__section',
  });

  return (
    <Dialog
      title="Settings"
      onClose={onClose}
      nav={<SettingsTabs tab={tab} select={setTab} />}
      footer={
        <Button variant="primary" onClick={onClose}>
          Done
        </Button>
      }
    >
      <section {...panelProps(tab)}>
        {tab === 'general' ? <GeneralPanel settings={settings} /> : null}
        {tab === 'downloads' ? <DownloadsPanel settings={settings} window={windowEdit} speed={speedEdit} /> : null}
        {tab === 'network' ? (
          <NetworkPanel
            settings={settings}
            editor={editor}
            edit={editProxy}
            apply={() => void applyProxy()}
            proxyError={proxyError}
            test={{
              destination: testDestination,
              setDestination: (text) => {
                setTestDestination(text);
                setTestReport(null);
              },
              testing,
              report: testReport,
              run: () => void runTest(),
            }}
          />
        ) : null}
        {tab === 'updates' ? <UpdatesPanel client={client} update={update} installProblem={installProblem} /> : null}
      </section>
      {settings.error !== null ? (
        <p className="settings__error" role="alert">
          {settings.error}
        </p>
      ) : null}
    </Dialog>
  );
}
