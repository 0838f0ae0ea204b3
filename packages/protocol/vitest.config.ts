import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    name: 'protocol',
    include: ['test/**/*.test.ts'],
    // Local-time rules are checked in a zone with daylight saving.
    env: { TZ: 'America/New_York' },
  },
});
