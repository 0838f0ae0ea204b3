import { readFileSync } from 'node:fs';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The product's web page is a setting of the build: the package's homepage.
const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { homepage: string };

// The build gives exactly the five files the native side embeds: the page,
// the first-paint script (copied from public/), and the one script module
// with its source map and the one style sheet, both content-hashed.
export default defineConfig({
  plugins: [react()],
  define: {
    __PRODUCT_URL__: JSON.stringify(pkg.homepage),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    name: 'desktop',
    environment: 'jsdom',
    include: ['test/**/*.test.{ts,tsx}'],
    // Those run in Chromium against the native side: npm run test:browser.
    exclude: ['test/browser/**'],
    env: { TZ: 'America/New_York' },
    // Lists of hundreds of rows take 1.5 s in jsdom on a quiet machine and
    // over 5 s beside a build.
    testTimeout: 20_000,
  },
});
