// The chat panel's drop-down pickers (the source run and the conversation): a toggle showing the
// chosen row and a menu of rows, closed by a click outside or Escape.

import { type ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { RenamedButton } from '../../components/renamed';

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
  /** "listbox" for a plain choice among options, "menu" for rows that also hold actions. */
  kind?: 'listbox' | 'menu';
  children: ComponentChildren;
}

/** The items of an open menu that the arrow keys move through, in document order. */
const ITEM_SELECTOR = '[role="option"], [role="menuitem"], [role="menuitemradio"]';

function items(menu: HTMLElement | null): HTMLElement[] {
  if (!menu) return [];
  return [...menu.querySelectorAll<HTMLElement>(ITEM_SELECTOR)].filter((el) => !(el as HTMLButtonElement).disabled);
}

/** The index an arrow, Home or End key moves to from `at` among `n` items, or null for another key. */
export function movedIndex(key: string, at: number, n: number): number | null {
  if (n === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return at < 0 ? 0 : (at + 1) % n;
    case 'ArrowUp':
      return at < 0 ? n - 1 : (at - 1 + n) % n;
    case 'Home':
      return 0;
    case 'End':
      return n - 1;
    default:
      return null;
  }
}

/** A picker row as it is said: its title, date and short id with the spaces the layout draws. */
export function rowName(row: PickerRow): string {
  return [row.title, row.date, row.shortId ? `#${row.shortId}` : ''].filter(Boolean).join(', ');
}

export function RowText({ row, titleOverride }: { row: PickerRow; titleOverride?: ComponentChildren }) {
  return (
    <span class="chatbot-picker-row-text">
      <span class="chatbot-picker-title">{titleOverride ?? row.title}</span>{' '}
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

/**
 * A drop-down picker with the keyboard use of a menu button: the toggle is reached by Tab and
 * opens with Enter, Space or the down arrow; the open menu takes focus on its chosen item (else its
 * first), the arrow keys, Home and End move through the items, Enter or Space picks one, and
 * Escape closes the menu and gives focus back to the toggle. Items take focus only through the
 * keys (roving focus), so Tab leaves the open menu.
 */
export function Picker({ label, selected, placeholder, disabled, open, onToggle, kind = 'listbox', children }: PickerProps) {
  const ref = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const toggleRef = useRef<HTMLButtonElement>(null);
  const focusOnOpen = useRef(false);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onToggle(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      const inside = ref.current?.contains(document.activeElement) === true;
      onToggle(false);
      if (inside) toggleRef.current?.focus();
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open, onToggle]);

  // Opened from the keyboard: focus goes to the chosen item, else the first.
  useEffect(() => {
    if (!open || !focusOnOpen.current) return;
    focusOnOpen.current = false;
    const all = items(menuRef.current);
    const chosen = all.find((el) => el.getAttribute('aria-selected') === 'true' || el.getAttribute('aria-checked') === 'true');
    (chosen ?? all[0])?.focus();
  });

  // Closed after a pick: the picked item is gone, and focus returns to the toggle. Given as the
  // menu goes, before the page's keeper hands the focus the item lost on in the Tab order (to the
  // message box, which a screen reader then does not read).
  const wasOpen = useRef(open);
  useLayoutEffect(() => {
    const closed = wasOpen.current && !open;
    wasOpen.current = open;
    if (!closed) return;
    const at = document.activeElement;
    if (!at || at === document.body || ref.current?.contains(at)) toggleRef.current?.focus();
  }, [open]);

  // The down arrow opens the menu as Enter and Space do (they click the button).
  const onToggleKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown') return;
    e.preventDefault();
    if (open) {
      items(menuRef.current)[0]?.focus();
      return;
    }
    focusOnOpen.current = true;
    onToggle(true);
  };

  const onToggleClick = (e: MouseEvent) => {
    // A click made with the keyboard (Enter or Space) has no mouse press: the menu takes focus.
    if (!open && e.detail === 0) focusOnOpen.current = true;
    onToggle(!open);
  };

  const onMenuKey = (e: KeyboardEvent) => {
    // Keys typed into a field of the menu (a rename) stay with the field.
    if ((e.target as HTMLElement | null)?.tagName === 'INPUT') return;
    const all = items(menuRef.current);
    const next = movedIndex(e.key, all.indexOf(document.activeElement as HTMLElement), all.length);
    if (next === null) return;
    e.preventDefault();
    all[next]?.focus();
  };

  const name = selected ? `${label}: ${rowName(selected)}` : `${label}: ${placeholder}`;
  return (
    <div class="chatbot-picker" ref={ref}>
      <span class="chatbot-picker-label">{label}</span>
      <RenamedButton
        buttonRef={toggleRef}
        name={name}
        type="button"
        class="chatbot-picker-toggle"
        title={`Pick ${label}`}
        aria-label={name}
        aria-haspopup={kind}
        aria-expanded={open}
        disabled={disabled}
        onClick={onToggleClick}
        onKeyDown={onToggleKey}
      >
        {selected ? <RowText row={selected} /> : <span class="chatbot-picker-placeholder">{placeholder}</span>}
      </RenamedButton>
      {open && (
        <div class="chatbot-picker-menu" role={kind} aria-label={label} ref={menuRef} onKeyDown={onMenuKey}>
          {children}
        </div>
      )}
    </div>
  );
}
