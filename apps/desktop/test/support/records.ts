// Records as the native writers emit them, from the protocol package's
// golden fixtures, with the fields a test cares about changed.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { DownloadDto, DownloadProgress, Settings } from '@qel/protocol';

function golden<T>(name: string): T[] {
  const file = join(import.meta.dirname, '../../../../packages/protocol/fixtures/golden', `${name}.json`);
  return JSON.parse(readFileSync(file, 'utf8')) as T[];
}

const downloadBase = golden<DownloadDto>('DownloadDto')[0] as DownloadDto;
const progressBase = golden<DownloadProgress>('DownloadProgressDto')[0] as DownloadProgress;
const settingsBase = golden<Settings>('SettingsDto')[0] as Settings;

let serial = 0;

/** A download identifier that is unique within the test run. */
export function newId(): string {
  serial += 1;
  return `00000000-0000-4000-8000-${serial.toString(16).padStart(12, '0')}`;
}

export function download(change: Partial<DownloadDto> = {}): DownloadDto {
  return { ...downloadBase, id: newId(), ...change };
}

export function progress(id: string, change: Partial<DownloadProgress> = {}): DownloadProgress {
  return { ...progressBase, id, displayName: null, ...change };
}

export function settings(change: Partial<Settings> = {}): Settings {
  return { ...settingsBase, ...change };
}
