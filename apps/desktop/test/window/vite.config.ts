// Builds client-probe.ts into one module script (client-probe.js) with the
// interface's own build tool, for the window's Client tests.
import { defineConfig } from 'vite';

export default defineConfig({
  root: import.meta.dirname,
  logLevel: 'warn',
  build: {
    emptyOutDir: true,
    lib: {
      entry: 'client-probe.ts',
      formats: ['es'],
      fileName: () => 'client-probe.js',
    },
  },
});
