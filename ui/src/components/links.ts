// Links that leave the page open in the user's browser.

import { opener } from '../ipc';

export function openExternalHandler(url: string): (e: Event) => void {
  return (e: Event) => {
    e.preventDefault();
    opener.openUrl(url).catch((err: unknown) => console.error('openUrl failed:', err));
  };
}
