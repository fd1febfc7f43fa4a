/// <reference types="vitest/config" />
// The page's controllers against the real backend (the headless driver): run by scripts/test
// after the backend is built, with QUILLMERE_HEADLESS_BIN and QUILLMERE_RESOURCES_DIR set.
import { defineConfig } from 'vite';
import base from './vite.config';

export default defineConfig({
  ...base,
  test: {
    ...base.test,
    include: ['bridge/**/*.bridge.test.{ts,tsx}'],
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
