// The four panels of the settings dialog. They draw what the dialog holds
// and hand every act back to it; none keeps a typed value of its own.
import type { RefObject } from 'react';
import { formatSpeed, type DownloadWindowMode, type MacInstallProblem, type ProxyMode, type ProxyTestReport } from '@qel/protocol';
import { Button } from '@qel/ui';
import type { DownloadClient } from '../ipc';
import { KIB, MAX_MAX_ACTIVE, MIB, MIN_MAX_ACTIVE, useInstalledVersion, type SettingsState, type UpdateState } from '../state';
import { AccentPicker } from '../theme';
import {
  authenticates,
  locationLabel,
  proxyStatus,
  testReportText,
  updateStatusLabel,
  type ProxyEditor,
  type SpeedControls,
} from './settingsRules';
import { TimeField, type TimeFieldHandle } from './TimePicker';

const LIMIT_OPTIONS = Array.from({ length: MAX_MAX_ACTIVE - MIN_MAX_ACTIVE + 1 }, (_, i) => MIN_MAX_ACTIVE + i);

export function GeneralPanel({ settings }: { settings: SettingsState }) {
  const { loading, notifyCompleted, notifyFailed, completionSound, completionSoundSupported: supported } = settings;
  const volume = settings.completionSoundVolume;
  return (
    <>
      <div className="settings__field">
        <div className="settings__label">Accent color</div>
        <AccentPicker />
      </div>
      <div className="settings__field">
        <div className="settings__label">Notifications</div>
        <div className="settings__checks">
          <label className="settings__checkLabel">
            <input
              type="checkbox"
              checked={notifyCompleted === true}
              disabled={loading || settings.savingNotification || notifyCompleted === null}
              onChange={(event) => void settings.setNotification('completed', event.target.checked)}
            />
            Notify when a download completes
          </label>
          <label className="settings__checkLabel">
            <input
              type="checkbox"
              checked={notifyFailed === true}
              disabled={loading || settings.savingNotification || notifyFailed === null}
              onChange={(event) => void settings.setNotification('failed', event.target.checked)}
            />
            Notify when a download fails
          </label>
          <label className="settings__checkLabel">
            <input
              type="checkbox"
              checked={completionSound === true}
              disabled={loading || !supported || completionSound === null}
              onChange={(event) => void settings.setCompletionSound(event.target.checked)}
            />
            Play a sound when a download completes
            {!supported ? <span className="settings__hint"> — not available on this system yet</span> : null}
          </label>
        </div>
      </div>
      {supported && completionSound === true ? (
        <div className="settings__field">
          <label className="settings__label" htmlFor="settings-volume">
            Volume
          </label>
          <div className="settings__sound">
            <input
              id="settings-volume"
              type="range"
              min={0}
              max={100}
              step={5}
              value={volume}
              disabled={loading}
              onChange={(event) => void settings.setCompletionSoundVolume(Number(event.target.value))}
            />
            <span className="settings__sound-value">{volume}%</span>
            <Button disabled={loading} onClick={() => void settings.playTestSound()}>
              Test sound
            </Button>
          </div>
        </div>
      ) : null}
    </>
  );
}

export interface WindowEdit {
  start: string;
  end: string;
  error: string | null;
  modeShown: DownloadWindowMode;
  /** A pending mode, or a box that differs from the stored time. */
  edited: boolean;
  startRef: RefObject<TimeFieldHandle | null>;
  endRef: RefObject<TimeFieldHandle | null>;
  setStart: (text: string) => void;
  setEnd: (text: string) => void;
  chooseMode: (mode: DownloadWindowMode) => void;
  apply: () => void;
}

export interface SpeedEdit {
  controls: SpeedControls;
  text: string;
  chooseLimited: (limited: boolean) => void;
  type: (text: string) => void;
  leave: () => void;
  chooseUnit: (unit: SpeedControls['unit']) => void;
}

export function DownloadsPanel({ settings, window: w, speed }: { settings: SettingsState; window: WindowEdit; speed: SpeedEdit }) {
  const { loading } = settings;
  const windowBusy = loading || settings.savingWindow;
  const stored = settings.globalDownloadLimitBps;
  return (
    <>
      <div className="settings__field">
        <div className="settings__label">Default download folder</div>
        <div className="settings__row">
          {/* A classification, never a path. */}
          <span className="settings__value">{loading ? 'Loading…' : locationLabel(settings.downloadLocationKind)}</span>
          <Button loading={settings.changing} onClick={() => void settings.changeFolder()}>
            Change…
          </Button>
        </div>
      </div>

      <div className="settings__field settings__duo">
        <div>
          <label className="settings__label" htmlFor="settings-max-active">
            Maximum active downloads
          </label>
          <select
            id="settings-max-active"
            className="settings__select"
            value={String(settings.maxActiveDownloads ?? 1)}
            disabled={loading || settings.savingLimit || settings.maxActiveDownloads === null}
            onChange={(event) => void settings.setMaxActive(Number(event.target.value))}
          >
            {LIMIT_OPTIONS.map((n) => (
              <option key={n} value={String(n)}>
                {n}
              </option>
            ))}
          </select>
          <p className="settings__hint">New limit applies as slots become available.</p>
        </div>
        <div>
          <label className="settings__label" htmlFor="settings-per-host">
            Maximum downloads from the same host
          </label>
          <select
            id="settings-per-host"
            className="settings__select"
            value={settings.perHostDownloadLimit === null ? 'off' : String(settings.perHostDownloadLimit)}
            disabled={loading || settings.savingPerHost}
            onChange={(event) =>
              // Off is no limit, never the number 0.
              void settings.setPerHostLimit(event.target.value === 'off' ? null : Number(event.target.value))
            }
          >
            <option value="off">Off</option>
            {LIMIT_OPTIONS.map((n) => (
              <option key={n} value={String(n)}>
                {n}
              </option>
            ))}
          </select>
          <p className="settings__hint">Subdomains count separately. Connections per download are unaffected.</p>
        </div>
      </div>

      <div className="settings__field">
        <label className="settings__label" htmlFor="settings-window-mode">
          Download window
        </label>
        <select
          id="settings-window-mode"
          className="settings__select"
          aria-label="Download window"
          value={w.modeShown}
          disabled={windowBusy}
          onChange={(event) => w.chooseMode(event.target.value as DownloadWindowMode)}
        >
          <option value="off">Off</option>
          <option value="window">On</option>
        </select>
        <div className="settings__row settings__windowRow">
          <span className="settings__inline-label">Allow new downloads to start between</span>
          <span className="settings__windowControls">
            <TimeField
              ref={w.startRef}
              id="settings-window-start"
              label="Download window start"
              value={w.start}
              disabled={windowBusy}
              onChange={w.setStart}
            />
            <span>and</span>
            <TimeField
              ref={w.endRef}
              id="settings-window-end"
              label="Download window end"
              value={w.end}
              disabled={windowBusy}
              onChange={w.setEnd}
            />
            <Button disabled={windowBusy || !w.edited} onClick={w.apply}>
              Apply
            </Button>
          </span>
        </div>
        {w.error !== null ? (
          <p className="settings__error settings__error--field" role="alert">
            {w.error}
          </p>
        ) : settings.downloadWindowUnusable ? (
          <p className="settings__error settings__error--field" role="alert">
            The saved download window could not be read, so no window is being applied and new downloads start at any
            time. Set both times and press Apply.
          </p>
        ) : null}
        <p className="settings__hint">
          Controls when new downloads start. Active downloads continue. An end before the start runs overnight, in this
          computer&apos;s local time — on Linux, restart Tavrine Download after changing your time zone.
        </p>
      </div>

      <div className="settings__field">
        <label className="settings__label" htmlFor="settings-speed-mode">
          Global download speed
        </label>
        <div className="settings__row">
          <select
            id="settings-speed-mode"
            className="settings__select"
            value={speed.controls.limited ? 'limited' : 'unlimited'}
            disabled={loading || settings.savingSpeed}
            onChange={(event) => speed.chooseLimited(event.target.value === 'limited')}
          >
            <option value="unlimited">Unlimited</option>
            <option value="limited">Limited</option>
          </select>
          {speed.controls.limited ? (
            <>
              <input
                type="number"
                className="settings__number"
                aria-label="Speed limit"
                min={1}
                step={1}
                value={speed.text}
                disabled={settings.savingSpeed}
                onChange={(event) => speed.type(event.target.value)}
                onBlur={speed.leave}
              />
              <select
                className="settings__select"
                aria-label="Speed limit unit"
                value={String(speed.controls.unit)}
                disabled={settings.savingSpeed}
                onChange={(event) => speed.chooseUnit(Number(event.target.value) === KIB ? KIB : MIB)}
              >
                <option value={String(KIB)}>KiB/s</option>
                <option value={String(MIB)}>MiB/s</option>
              </select>
            </>
          ) : null}
        </div>
        {stored !== null ? (
          <p className="settings__hint">{formatSpeed(stored)} in total, shared by all active downloads.</p>
        ) : null}
      </div>
    </>
  );
}

const PROXY_MODES: readonly { mode: ProxyMode; label: string }[] = [
  { mode: 'direct', label: 'Direct — no proxy' },
  { mode: 'system', label: "Use this computer's settings" },
  { mode: 'manual', label: 'Manual' },
];

export interface ProxyTestControls {
  destination: string;
  setDestination: (text: string) => void;
  testing: boolean;
  report: ProxyTestReport | null;
  run: () => void;
}

export interface NetworkPanelProps {
  settings: SettingsState;
  editor: ProxyEditor;
  edit: (change: Partial<ProxyEditor>) => void;
  apply: () => void;
  proxyError: string | null;
  test: ProxyTestControls;
}

export function NetworkPanel({ settings, editor, edit, apply, proxyError, test }: NetworkPanelProps) {
  const saved = settings.proxy;
  const locked = settings.loading || settings.savingProxy;
  const passwordSaved = saved?.passwordSaved ?? false;
  const signsIn = authenticates(editor);
  const status = proxyStatus(proxyError, saved);
  const report = test.report;
  return (
    <>
      <div className="settings__pairs">
        <label className="settings__inline-label" htmlFor="settings-proxy-mode">
          Proxy
        </label>
        <select
          id="settings-proxy-mode"
          className="settings__select"
          aria-label="Proxy"
          value={editor.mode}
          disabled={locked}
          onChange={(event) => edit({ mode: event.target.value as ProxyMode })}
        >
          {PROXY_MODES.map(({ mode, label }) => (
            <option key={mode} value={mode}>
              {label}
            </option>
          ))}
        </select>

        {editor.mode === 'manual' ? (
          <>
            <label className="settings__inline-label" htmlFor="settings-proxy-http">
              HTTP
            </label>
            <input
              id="settings-proxy-http"
              className="settings__input"
              type="text"
              inputMode="url"
              aria-label="HTTP proxy endpoint"
              spellCheck={false}
              autoComplete="off"
              placeholder="proxy.example.com:8080"
              value={editor.http}
              disabled={locked}
              onChange={(event) => edit({ http: event.target.value })}
            />
            <label className="settings__inline-label" htmlFor="settings-proxy-https">
              HTTPS
            </label>
            <input
              id="settings-proxy-https"
              className="settings__input"
              type="text"
              inputMode="url"
              aria-label="HTTPS proxy endpoint"
              spellCheck={false}
              autoComplete="off"
              placeholder="proxy.example.com:8080"
              value={editor.https}
              disabled={locked}
              onChange={(event) => edit({ https: event.target.value })}
            />
            <label className="settings__inline-label" htmlFor="settings-proxy-bypass">
              Do not use the proxy for
            </label>
            <input
              id="settings-proxy-bypass"
              className="settings__input"
              type="text"
              aria-label="Proxy bypass rules"
              spellCheck={false}
              autoComplete="off"
              placeholder="intranet.example, 192.168.1.20"
              value={editor.bypass}
              disabled={locked}
              onChange={(event) => edit({ bypass: event.target.value })}
            />
            <label className="settings__inline-label" htmlFor="settings-proxy-user">
              User name
            </label>
            <input
              id="settings-proxy-user"
              className="settings__input"
              type="text"
              aria-label="Proxy user name"
              spellCheck={false}
              autoComplete="off"
              placeholder="leave empty if the proxy needs no sign-in"
              value={editor.username}
              disabled={locked}
              onChange={(event) => edit({ username: event.target.value })}
            />
            {signsIn ? (
              <>
                <label className="settings__inline-label" htmlFor="settings-proxy-password">
                  Password
                </label>
                {/* Write-only: the native side never sends a password back. */}
                <input
                  id="settings-proxy-password"
                  className="settings__input"
                  type="password"
                  aria-label="Proxy password"
                  spellCheck={false}
                  autoComplete="new-password"
                  placeholder={passwordSaved ? 'saved - type to replace' : 'required'}
                  value={editor.password}
                  disabled={locked || editor.clearPassword}
                  onChange={(event) => edit({ password: event.target.value })}
                />
              </>
            ) : null}
            {passwordSaved ? (
              <label className="settings__pairsWide settings__checkLabel">
                <input
                  type="checkbox"
                  checked={editor.clearPassword}
                  disabled={locked}
                  onChange={(event) =>
                    edit(event.target.checked ? { clearPassword: true, password: '' } : { clearPassword: false })
                  }
                />
                Remove the saved password
              </label>
            ) : null}
          </>
        ) : null}

        <div className="settings__pairsWide">
          <Button variant="accent" aria-label="Apply proxy settings" disabled={locked} onClick={apply}>
            Apply
          </Button>
        </div>

        <label className="settings__inline-label" htmlFor="settings-proxy-test">
          Test connection to
        </label>
        <div className="settings__pairValue">
          <input
            id="settings-proxy-test"
            className="settings__input"
            type="text"
            inputMode="url"
            aria-label="Connection test destination"
            spellCheck={false}
            autoComplete="off"
            placeholder="https://example.com/"
            value={test.destination}
            disabled={settings.loading || test.testing}
            onChange={(event) => test.setDestination(event.target.value)}
          />
          <Button
            disabled={settings.loading || test.testing || test.destination.trim() === ''}
            onClick={test.run}
          >
            {test.testing ? 'Testing…' : 'Test'}
          </Button>
        </div>
      </div>

      <p className="settings__hint">Tests the active route to the destination above.</p>
      {report !== null ? (
        report.outcome === 'reached' ? (
          <p className="settings__hint" role="status">
            {testReportText(report)}
          </p>
        ) : (
          <p className="settings__error settings__error--field" role="alert">
            {testReportText(report)}
          </p>
        )
      ) : null}
      {status !== null ? (
        status.alert ? (
          <p className="settings__error settings__error--field" role="alert">
            {status.text}
          </p>
        ) : (
          <p className="settings__hint" role="status">
            {status.text}
          </p>
        )
      ) : null}
      {editor.mode === 'system' ? (
        <p className="settings__hint">
          Reads the proxy and exceptions set in the http_proxy, https_proxy and no_proxy environment variables, once,
          when the application starts. A proxy that asks for a password needs Manual: this computer does not hand its
          own proxy passwords over.
        </p>
      ) : null}
      {editor.mode === 'direct' ? (
        <p className="settings__hint">Everything goes straight out, ignoring any proxy set in your environment.</p>
      ) : null}
      {editor.mode === 'manual' ? (
        <p className="settings__hint">
          An empty box means that protocol is not proxied. Matching hosts connect directly, and your own computer
          (localhost) never goes through a proxy.
          {signsIn
            ? ' A password is kept encrypted for your user account only, never in this application’s settings, and never shown again.'
            : null}
        </p>
      ) : null}
      <p className="settings__hint">Automatic configuration scripts (PAC), automatic discovery and SOCKS are not supported.</p>
    </>
  );
}

export function UpdatesPanel({
  client,
  update,
  installProblem,
}: {
  client: DownloadClient;
  update: UpdateState;
  installProblem: MacInstallProblem;
}) {
  const version = useInstalledVersion(client);
  const checking = update.check.state === 'checking';
  const installing = update.install.state === 'installing';
  const offered = installProblem === null && (update.notice.state === 'available' || installing);
  const notes =
    update.check.state === 'answered' && update.check.result.status === 'update_available'
      ? (update.check.result.notes ?? '').trim()
      : '';
  return (
    <>
      <div className="settings__field">
        <div className="settings__label">Installed version</div>
        <div className="settings__row">
          <span className="settings__value">{version ? version : '—'}</span>
        </div>
      </div>
      <div className="settings__field">
        <div className="settings__label">Status</div>
        <div className="settings__row">
          <span className="settings__value">{updateStatusLabel(update)}</span>
          <Button loading={checking} disabled={checking || installing} onClick={() => void update.checkNow()}>
            Check for updates
          </Button>
          {offered ? (
            <Button variant="primary" loading={installing} disabled={checking || installing} onClick={() => void update.installNow()}>
              Install update
            </Button>
          ) : null}
        </div>
        {update.install.state === 'failed' ? (
          <p className="settings__error" role="alert">
            {update.install.message}
          </p>
        ) : null}
        {update.check.state === 'failed' ? (
          <p className="settings__error" role="alert">
            {update.check.message}
          </p>
        ) : null}
        {notes !== '' ? (
          // Plain text with its line breaks; a release note is never markup.
          <p className="settings__hint settings__notes">{notes}</p>
        ) : null}
      </div>
    </>
  );
}
