// Copy buttons.

import { useEffect, useRef, useState } from 'preact/hooks';
import { copyText } from '../model/format';

export const COPIED_MS = 1200;

export interface CopyButtonProps {
  onClick: () => void;
  testId?: string | undefined;
  inline?: boolean;
  label?: string;
  borderless?: boolean;
  /** -1 keeps the button out of the Tab order (inside a grid row that is not active). */
  tabIndex?: number;
}

/** A square icon button with a copy glyph that shows "✓" for a moment after a click. */
export function CopyButton({ onClick, testId, inline = false, label = 'Copy to clipboard', borderless = false, tabIndex }: CopyButtonProps) {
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
      tabIndex={tabIndex}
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
export function InlineCopyButton({ text, testId }: { text: string | null | undefined; testId?: string | undefined }) {
  if (!text) return null;
  return <CopyButton inline onClick={() => copyText(text)} testId={testId} />;
}
