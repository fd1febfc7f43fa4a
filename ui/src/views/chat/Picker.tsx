// The chat panel's drop-down pickers (the source run and the conversation): a toggle showing the
// chosen row and a menu of rows, closed by a click outside or Escape.

import { type ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

const SHORT_ID_TIP = 'Perma-id — quote these 4 letters to find this in logs / diagnostics';

export interface PickerRow {
  key: string;
  title: string;
  date: string;
  shortId: string;
  tooltip?: string;
}

export interface PickerProps {
  label: string;
  selected: PickerRow | null;
  placeholder: string;
  disabled: boolean;
  open: boolean;
  onToggle: (open: boolean) => void;
  children: ComponentChildren;
}

export function RowText({ row, titleOverride }: { row: PickerRow; titleOverride?: ComponentChildren }) {
  return (
    <span class="chatbot-picker-row-text">
      <span class="chatbot-picker-title">{titleOverride ?? row.title}</span>
      <span class="chatbot-picker-meta">
        {row.date}
        {row.shortId && (
          <span class="chatbot-picker-short" title={SHORT_ID_TIP}>
            {' #'}
            {row.shortId}
          </span>
        )}
      </span>
    </span>
  );
}

export function Picker({ label, selected, placeholder, disabled, open, onToggle, children }: PickerProps) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onToggle(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onToggle(false);
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open, onToggle]);
  return (
    <div class="chatbot-picker" ref={ref}>
      <span class="chatbot-picker-label">{label}</span>
      <button
        type="button"
        class="chatbot-picker-toggle"
        title={`Pick ${label}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => onToggle(!open)}
      >
        {selected ? <RowText row={selected} /> : <span class="chatbot-picker-placeholder">{placeholder}</span>}
      </button>
      {open && (
        <div class="chatbot-picker-menu" role="listbox" aria-label={label}>
          {children}
        </div>
      )}
    </div>
  );
}
