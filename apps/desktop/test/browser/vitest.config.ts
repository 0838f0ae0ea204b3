import { defineConfig } from 'vitest/config';

// The interface in Debian's Chromium against the real native side, through
// the test bridge: npm run test:browser (after the interface and the native
// side are built).
export default defineConfig({
  root: import.meta.dirname,
  test: {
    name: 'browser',
    environment: 'node',
    include: ['**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    maxWorkers: 2,
  },
});
