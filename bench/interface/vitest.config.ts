import { defineConfig } from 'vitest/config';

// The interface's benchmarks in Debian's Chromium: npm run bench:interface
// (after the interface is built). A tool, not a test: CI does not run it.
export default defineConfig({
  root: import.meta.dirname,
  test: {
    name: 'bench-interface',
    environment: 'node',
    include: ['*.bench-run.ts'],
    testTimeout: 180_000,
    hookTimeout: 60_000,
    maxWorkers: 1,
  },
});
