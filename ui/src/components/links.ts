// Links that leave the page open in the user's browser.

import { opener } from '../ipc';

export function openExternalHandler(url: string): (e: Event) => void {
  return (e: Event) => {
    e.preventDefault();
    opener.openUrl(url).catch((err: unknown) => console.error('openUrl failed:', err));
  };
}

/** Whether an address from a record may become a link: an absolute https address only. */
export function isHttpsUrl(url: unknown): url is string {
  if (typeof url !== 'string') return false;
  try {
    return new URL(url).protocol === 'https:';
  } catch {
    return false;
  }
}
