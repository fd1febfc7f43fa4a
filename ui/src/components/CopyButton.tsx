// A square icon button that copies something and shows a check mark for a moment.

import { useEffect, useRef, useState } from 'preact/hooks';
import { copyText } from '../model/format';

export interface CopyButtonProps {
  onClick: () => void;
  testId?: string | undefined;
  inline?: boolean;
  label?: string;
  borderless?: boolean;
}

const CONFIRM_MS = 1200;

export function CopyButton({ onClick, testId, inline = false, label = 'Copy to clipboard', borderless = false }: CopyButtonProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const glyph = inline ? 13 : 18;
  const title = copied ? 'Copied!' : label;
  return (
    <button
      type="button"
      class={`copy-btn${inline ? ' copy-btn-inline' : ''}${borderless ? ' copy-btn-borderless' : ''}`}
      data-testid={testId}
      title={title}
      aria-label={title}
      onClick={() => {
        onClick();
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), CONFIRM_MS);
      }}
    >
      {copied ? (
        <span style={{ color: '#2a7' }}>✓</span>
      ) : (
        <svg width={glyph} height={glyph} viewBox="0 0 16 16" aria-hidden="true">
          <rect x="5" y="5" width="9" height="9" rx="2" fill="none" stroke="currentColor" stroke-width="1.5" />
          <rect x="2" y="2" width="9" height="9" rx="2" fill="none" stroke="currentColor" stroke-width="1.5" />
        </svg>
      )}
    </button>
  );
}

/** An inline copy button for a given text; nothing for an empty text. */
export function InlineCopyButton({ text, testId }: { text: string; testId?: string }) {
  if (!text) return null;
  return <CopyButton inline onClick={() => copyText(text)} testId={testId} />;
}
