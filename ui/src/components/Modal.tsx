// The frame of every modal: a backdrop that closes it when clicked, the dialog box holding the
// focus while it is open, and Escape anywhere in the window.

import { type ComponentChildren } from 'preact';
import { useDialogFocus } from './dialogFocus';
import { useEscape } from './useEscape';

export interface ModalProps {
  /** Extra classes of the box beside `modal`. */
  className: string;
  /** Accessible name of the dialog. */
  label: string;
  /** Id of the element whose text describes the dialog (read when it opens). */
  describedBy?: string | undefined;
  onClose: () => void;
  children: ComponentChildren;
  /** Extra classes of the backdrop beside `modal-backdrop` (e.g. "stacked" above another modal). */
  backdropClass?: string | undefined;
  testId?: string | undefined;
  /** "alertdialog" for a dialog that reports a failure and waits to be read. */
  role?: 'dialog' | 'alertdialog';
  /** A message: the box itself takes the focus (see `messageBox`). */
  message?: boolean;
}

/**
 * A dialog box scrolls up and down only: what is wider than it (a table) scrolls in a box of its
 * own. A control brought into view in such a box must not shift the whole dialog, its title too.
 */
function keepLeftEdge(e: Event): void {
  const box = e.currentTarget as HTMLElement;
  if (box.scrollLeft !== 0) box.scrollLeft = 0;
}

/**
 * The attributes of a message's box (a notice, the export's success note): the box itself takes
 * the focus when it opens, so that a screen reader reads it by its name and text whatever held the
 * focus before. Opened just after another dialog closed, or while the control that opened that
 * one is disabled, a message whose button took the focus was read as "OK push button" alone: the
 * reader had no earlier focus to tell it that a dialog had opened. Enter on the box closes it, as
 * its button would; Tab reaches the button.
 */
export function messageBox(onClose: () => void) {
  return {
    'data-autofocus': '',
    onKeyDown: (e: KeyboardEvent) => {
      if (e.key === 'Enter' && e.target === e.currentTarget) {
        e.preventDefault();
        onClose();
      }
    },
  };
}

export function Modal({
  className,
  label,
  describedBy,
  onClose,
  children,
  backdropClass,
  testId,
  role = 'dialog',
  message = false,
}: ModalProps) {
  useEscape(onClose);
  const box = useDialogFocus();
  return (
    <div class={backdropClass ? `modal-backdrop ${backdropClass}` : 'modal-backdrop'} onClick={onClose}>
      <div
        ref={box}
        class={`modal ${className}`}
        role={role}
        aria-modal="true"
        aria-label={label}
        aria-describedby={describedBy}
        data-testid={testId}
        onClick={(e) => e.stopPropagation()}
        onScroll={keepLeftEdge}
        {...(message ? messageBox(onClose) : {})}
      >
        {children}
      </div>
    </div>
  );
}

/** A modal's title with the "✕" button that closes it. */
export function ModalHeader({ title, level = 1, onClose }: { title: string; level?: 1 | 2; onClose: () => void }) {
  return (
    <div class="modal-header">
      {level === 1 ? <h1>{title}</h1> : <h2>{title}</h2>}
      <button type="button" class="modal-close" aria-label="Close" onClick={onClose}>
        <span aria-hidden="true">✕</span>
      </button>
    </div>
  );
}

/** The row of a modal's one closing button ("Close" unless told otherwise). */
export function ModalCloseActions({ label = 'Close', onClose }: { label?: string; onClose: () => void }) {
  return (
    <div class="modal-actions">
      <button type="button" class="btn-primary" onClick={onClose}>
        {label}
      </button>
    </div>
  );
}
