// Copy buttons and the clipboard helper.

import { useEffect, useRef, useState } from 'preact/hooks';

export const COPIED_MS = 1200;

/** Writes a text to the clipboard; a failure is only logged. */
export async function copyText(text?: string | null): Promise<void> {
  try {
    await navigator.clipboard.writeText(text ?? '');
  } catch (e) {
    console.error('clipboard.writeText:', e);
  }
}

export interface CopyButtonProps {
  onClick: () => void;
  testId?: string;
  inline?: boolean;
  label?: string;
  borderless?: boolean;
}

/** A square icon button with a copy glyph that shows "✓" for a moment after a click. */
export function CopyButton({ onClick, testId, inline = false, label = 'Copy to clipboard', borderless = false }: CopyButtonProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const title = copied ? 'Copied!' : label;
  const glyph = inline ? 13 : 18;
  const classes = ['copy-btn'];
  if (inline) classes.push('inline');
  if (borderless) classes.push('borderless');
  if (copied) classes.push('copied');
  return (
    <button
      type="button"
      class={classes.join(' ')}
      title={title}
      aria-label={title}
      data-testid={testId}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      }}
    >
      {copied ? (
        <span>✓</span>
      ) : (
        <svg width={glyph} height={glyph} viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.4">
          <rect x="5.5" y="5.5" width="8" height="8" rx="1.5" />
          <rect x="2.5" y="2.5" width="8" height="8" rx="1.5" />
        </svg>
      )}
    </button>
  );
}

/** An inline copy button for a text; nothing for an empty text. */
export function InlineCopyButton({ text, testId }: { text: string | null | undefined; testId?: string }) {
  if (!text) return null;
  return <CopyButton inline onClick={() => void copyText(text)} {...(testId ? { testId } : {})} />;
}
