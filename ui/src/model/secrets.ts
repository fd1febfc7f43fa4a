// Keeping the user's API key out of what the page shows and logs.

export const REDACTED = '[redacted]';

/**
 * The text with every occurrence of each key (as given and trimmed) replaced by "[redacted]".
 * Error texts may quote what a command was given; a key the user typed must not reach the
 * console or the page through them.
 */
export function redactKeys(text: string, keys: readonly (string | null | undefined)[]): string {
  let out = text;
  for (const raw of keys) {
    for (const key of new Set([raw ?? '', (raw ?? '').trim()])) {
      if (key !== '') out = out.split(key).join(REDACTED);
    }
  }
  return out;
}
