// Error texts as a person reads them. The backend keeps its own forms in its logs and command
// errors ("exit Some(1)", "Permission denied (os error 13)"), which callers and tests rely on;
// the page says them in words where it shows them.

/**
 * An engine's or helper's exit in words ("exit Some(1)" → "exited with code 1", "exit None" →
 * "ended by a signal") and the system's error number dropped after its words
 * ("Permission denied (os error 13)" → "Permission denied"). Any other text stays as it is.
 */
export function readableError(text: string): string {
  return text
    .replace(/\bexit(?:ed with)? Some\((-?\d+)\)/g, 'exited with code $1')
    .replace(/\bexit(?:ed with)? None\b/g, 'ended by a signal')
    .replace(/ \(os error \d+\)/g, '');
}

/** What a failed command says, as the page shows it. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return readableError(e.message);
  if (typeof e === 'object' && e !== null && typeof (e as { message?: unknown }).message === 'string') {
    return readableError((e as { message: string }).message);
  }
  return readableError(String(e));
}
