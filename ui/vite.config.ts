/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The config runs in Node.js; the page's type set does not include Node's.
declare const process: { env: Record<string, string | undefined> };

// The page is served from the application's own scheme under a strict Content-Security-Policy
// (no inline script or style), so the build emits exactly one module script and one style sheet
// with content-hashed names and nothing inlined into the document. The application's build sets
// QUILLMERE_PAGE_DIR to a folder inside its own build folder, so that two build folders never
// write the same files; a plain `npm run build` writes ui/dist.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.QUILLMERE_PAGE_DIR || 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: 'safari16',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
        inlineDynamicImports: true,
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}', 'build-tools/**/*.test.ts'],
    setupFiles: ['build-tools/windowEventHandlers.ts'],
    restoreMocks: true,
    css: true,
    // A limit that only catches a test that hangs: the long render tests take seconds on a machine
    // loaded several times over, and a test's speed is a benchmark's business.
    testTimeout: 60000,
  },
});
