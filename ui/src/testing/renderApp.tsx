// Renders the whole page against the installed fake backend and lets start-up settle.

import { act, cleanup, render } from '@testing-library/preact';
import { App } from '../views/main/App';
import { MainScreen } from '../state/mainScreen';
import { flush, uninstallFakeBackend } from './fakeBackend';

export async function renderApp(): Promise<MainScreen> {
  const ctl = new MainScreen({ log: () => {} });
  render(<App controller={ctl} />);
  await act(async () => flush(30));
  return ctl;
}

/** For afterEach: unmounts the page and removes the fake backend. */
export function cleanupApp(): void {
  cleanup();
  uninstallFakeBackend();
}

/** Does `fn` inside act, then lets what it started settle. */
export function settle(fn: () => unknown): Promise<void> {
  return act(async () => {
    fn();
    await flush(40);
  });
}
