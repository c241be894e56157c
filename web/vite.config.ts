import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

// Three pages, each its own entry. Nothing may end up inline in the HTML: the pages run under a
// policy that allows only script files of their own origin.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    rollupOptions: {
      input: {
        index: resolve(__dirname, 'index.html'),
        'desktop-overlay': resolve(__dirname, 'desktop-overlay.html'),
        'desktop-tray': resolve(__dirname, 'desktop-tray.html'),
        // Loaded by the main page on first use, by its fixed address (a retry adds a query).
        'settings-dialog': resolve(__dirname, 'src/settings/dialog.ts'),
      },
      preserveEntrySignatures: 'exports-only',
      output: {
        entryFileNames: (chunk) => (chunk.name === 'settings-dialog' ? 'assets/settings-dialog.js' : 'assets/[name]-[hash].js'),
      },
    },
  },
  // The page benchmarks live in ../bench/pages, beside the program's own benchmarks.
  server: { fs: { allow: [resolve(__dirname, '..')] } },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
    benchmark: { include: ['../bench/pages/**/*.bench.ts'] },
  },
});
