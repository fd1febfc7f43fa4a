// The page's confirm dialog: a title, one paragraph and two buttons. Escape or a click on the
// backdrop cancels; confirming only calls onConfirm (each caller closes the dialog itself).

import { useId } from 'preact/hooks';
import { Modal } from './Modal';

export interface ConfirmDialogProps {
  title: string;
  message: string;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({ title, message, confirmLabel, onConfirm, onCancel }: ConfirmDialogProps) {
  const messageId = useId();
  return (
    <Modal className="confirm-modal" label={title} describedBy={messageId} onClose={onCancel}>
      <h2>{title}</h2>
      <p id={messageId}>{message}</p>
      <div class="modal-actions">
        <button type="button" class="btn-secondary" onClick={onCancel}>
          No, keep it
        </button>
        <button type="button" class="btn-primary btn-danger" onClick={onConfirm}>
          {confirmLabel}
        </button>
      </div>
    </Modal>
  );
}
