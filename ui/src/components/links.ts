// Links that leave the page open in the user's browser.

import { opener } from '../ipc';

export function openExternalHandler(url: string): (e: Event) => void {
  return (e: Event) => {
    e.preventDefault();
    opener.openUrl(url).catch((err: unknown) => console.error('openUrl failed:', err));
  };
}

/** The address when it is an https address, else null: links taken from records open only so. */
export function httpsUrl(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  try {
    const u = new URL(url.trim());
    return u.protocol === 'https:' && u.hostname !== '' ? u.href : null;
  } catch {
    return null;
  }
}
