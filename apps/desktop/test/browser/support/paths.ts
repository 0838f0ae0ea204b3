import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';

export const REPO_ROOT = resolve(import.meta.dirname, '../../../../..');
export const DIST = join(REPO_ROOT, 'apps/desktop/dist');
export const ARTIFACTS = join(REPO_ROOT, 'build/artifacts/browser');

function built(envName: string, relative: string): string {
  const path = process.env[envName] ?? join(REPO_ROOT, 'build/test', relative);
  if (!existsSync(path)) {
    throw new Error(`${path} is missing: build the native side first (cmake --build build/test), or set ${envName}`);
  }
  return path;
}

export const headlessProgram = () => built('TAVRINE_HEADLESS', 'apps/desktop/native/harness/tavrine_headless');
export const testServerProgram = () => built('TAVRINE_TEST_SERVER', 'tests/test-support/tavrine_test_server');
