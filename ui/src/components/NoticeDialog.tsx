// The page's report of a failure (or a note) that waits to be read: a title, the text and OK. Its
// box takes the focus when it shows, and a screen reader says an alert dialog that takes the focus
// with the text it is described by; only a notice that could not take the focus (a dialog above
// it holds it) is said as an alert besides, so that it is heard once either way. Closing it (OK,
// Escape or a click beside it) gives the focus back to the control that had it.

import { useEffect, useId } from 'preact/hooks';
import { readableError } from '../model/errorWords';
import { announce } from './announce';
import { Modal, ModalCloseActions } from './Modal';

export interface NoticeDialogProps {
  title: string;
  text: string;
  onClose: () => void;
}

export function NoticeDialog({ title, text: stored, onClose }: NoticeDialogProps) {
  const text = readableError(stored);
  const textId = useId();
  useEffect(() => {
    const dialog = document.getElementById(textId)?.closest('[role=alertdialog]');
    if (!dialog?.contains(document.activeElement)) announce(`${title}: ${text}`, 'alert');
  }, [title, text, textId]);
  return (
    <Modal className="notice-modal" role="alertdialog" label={title} describedBy={textId} onClose={onClose} message>
      <h2>{title}</h2>
      <p id={textId} class="notice-text">
        {text}
      </p>
      <ModalCloseActions label="OK" onClose={onClose} />
    </Modal>
  );
}
