// The settings dialog's presentation rules: the folder's label, the speed
// controls mirrored from the stored limit, the proxy editor's seed and its
// one request, and the update status line. Pure.
import type { DownloadLocationKind, ProxyMode, ProxySettings, ProxyTestReport } from '@qel/protocol';
import type { ProxyEdit } from '../ipc';
import { KIB, MIB, type UpdateState } from '../state';

export type SettingsTab = 'general' | 'downloads' | 'network' | 'updates';

export const SETTINGS_TABS: readonly { id: SettingsTab; label: string }[] = [
  { id: 'general', label: 'General' },
  { id: 'downloads', label: 'Downloads' },
  { id: 'network', label: 'Network' },
  { id: 'updates', label: 'Updates' },
];

export function locationLabel(kind: DownloadLocationKind | null): string {
  switch (kind) {
    case 'system_downloads':
      return 'Downloads folder';
    case 'custom':
      return 'Custom folder';
    case 'unknown':
      return 'Location unavailable';
    case null:
      return '—';
  }
}

export type SpeedUnit = typeof KIB | typeof MIB;

export interface SpeedControls {
  limited: boolean;
  amount: number;
  unit: SpeedUnit;
}

export const INITIAL_SPEED: SpeedControls = { limited: false, amount: 4, unit: MIB };

/**
 * The bytes per second a typed number asks for. A text that names no limit
 * at all (empty, not a number, negative, or beyond what a request can carry
 * as an integer) asks for 0, so the native side answers with its own range.
 */
export function typedSpeedBps(text: string, unit: SpeedUnit): number {
  const bps = Math.round(Number(text === '' ? '0' : text) * unit);
  return Number.isSafeInteger(bps) && bps > 0 ? bps : 0;
}

/** The speed controls for a stored limit; Unlimited keeps the number and unit shown. */
export function mirrorSpeed(stored: number | null, shown: SpeedControls): SpeedControls {
  if (stored === null) return { ...shown, limited: false };
  if (stored % MIB === 0) return { limited: true, amount: stored / MIB, unit: MIB };
  return { limited: true, amount: Math.max(1, Math.round(stored / KIB)), unit: KIB };
}

export interface ProxyEditor {
  mode: ProxyMode;
  http: string;
  https: string;
  bypass: string;
  username: string;
  /** Write-only: never seeded, emptied after every successful save. */
  password: string;
  clearPassword: boolean;
  touched: boolean;
}

export const INITIAL_EDITOR: ProxyEditor = {
  mode: 'direct',
  http: '',
  https: '',
  bypass: '',
  username: '',
  password: '',
  clearPassword: false,
  touched: false,
};

/** The editor taken from the saved configuration (the saved mode, not the one in force). */
export function seedEditor(saved: ProxySettings): ProxyEditor {
  return {
    mode: saved.savedMode,
    http: saved.httpEndpoint ?? '',
    https: saved.httpsEndpoint ?? '',
    bypass: saved.bypass ?? '',
    username: saved.username ?? '',
    password: '',
    clearPassword: false,
    touched: false,
  };
}

const blankToNull = (text: string): string | null => (text.trim() === '' ? null : text);

/** The one request "Apply" sends, whatever the mode; an empty password keeps the saved one. */
export function proxyEditOf(editor: ProxyEditor): ProxyEdit {
  return {
    mode: editor.mode,
    httpEndpoint: blankToNull(editor.http),
    httpsEndpoint: blankToNull(editor.https),
    bypass: blankToNull(editor.bypass),
    username: blankToNull(editor.username),
    password: editor.password === '' ? null : editor.password,
    clearPassword: editor.clearPassword,
  };
}

/** The user name decides whether a configuration signs in, not the password. */
export function authenticates(editor: ProxyEditor): boolean {
  return editor.username.trim() !== '';
}

/** The status line under the proxy controls; null when nothing applies. */
export function proxyStatus(
  proxyError: string | null,
  saved: ProxySettings | null,
): { text: string; alert: boolean } | null {
  if (proxyError !== null) return { text: proxyError, alert: true };
  if (saved === null) return null;
  if (saved.savedUnusable) {
    if (saved.savedProblem === 'credential') {
      return {
        text: 'The saved proxy password could not be read, so nothing is being sent. Enter it again, or clear the user name.',
        alert: true,
      };
    }
    if (saved.problemDetail !== null) {
      return { text: `${saved.problemDetail}. Nothing is being sent — choose Direct or Manual.`, alert: true };
    }
    return {
      text: 'The saved proxy settings could not be read, so nothing is being sent. Correct them, or choose Direct.',
      alert: true,
    };
  }
  if (saved.restartRequired) {
    return {
      text: 'Saved. Restart Tavrine Download to apply proxy changes; until then downloads and updates keep the previous route.',
      alert: false,
    };
  }
  return null;
}

/** The test report as one paragraph: the native sentence, then what it does and does not prove. */
export function testReportText(report: ProxyTestReport): string {
  let text = report.detail;
  if (report.outcome === 'reached') {
    text += ` Only ${report.destination} was reached; this does not show that every site, download or update will be.`;
  }
  if (report.restartRequired) {
    text += ' This tested the settings in force now, not the ones you saved — restart to test those.';
  }
  return text;
}

export function updateStatusLabel(update: Pick<UpdateState, 'install' | 'check' | 'notice'>): string {
  if (update.install.state === 'installing') return 'Installing…';
  if (update.install.state === 'failed') return 'Update not installed';
  switch (update.check.state) {
    case 'checking':
      return 'Checking…';
    case 'failed':
      return 'Couldn’t check for updates';
    case 'answered': {
      const result = update.check.result;
      if (result.status === 'no_update') return 'Up to date';
      if (result.status === 'update_available') return `Update available (${result.availableVersion})`;
      return `${result.availableVersion} exists, but is not offered here`;
    }
    case 'idle':
      break;
  }
  if (update.notice.state === 'available') return `Update available (${update.notice.version})`;
  return 'Not checked yet';
}
