/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The page is served from the application's own scheme under a strict Content-Security-Policy
// (no inline script or style), so the build emits exactly one module script and one style sheet
// with content-hashed names and nothing inlined into the document.
export default defineConfig({
  base: '/',
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: 'safari16',
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
        codeSplitting: false,
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}', 'build-tools/**/*.test.ts'],
    restoreMocks: true,
    css: true,
  },
});
