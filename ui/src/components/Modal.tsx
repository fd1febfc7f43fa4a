// The frame of every modal: a backdrop that closes it when clicked, the dialog box, and Escape
// anywhere in the window.

import { type ComponentChildren } from 'preact';
import { useEscape } from './useEscape';

export interface ModalProps {
  /** Extra classes of the box beside `modal`. */
  className: string;
  /** Accessible name of the dialog. */
  label: string;
  onClose: () => void;
  children: ComponentChildren;
}

export function Modal({ className, label, onClose, children }: ModalProps) {
  useEscape(onClose);
  return (
    <div class="modal-backdrop" onClick={onClose}>
      <div
        class={`modal ${className}`}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        onClick={(e) => e.stopPropagation()}
      >
        {children}
      </div>
    </div>
  );
}
