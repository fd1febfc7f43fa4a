// The page's report of a failure (or a note) that waits to be read: a title, the text and OK. It
// is said as an alert when it shows, as the page's other errors are; closing it (OK, Escape or a
// click beside it) gives the focus back to the control that had it.

import { useId } from 'preact/hooks';
import { useAnnounced } from './announce';
import { Modal, ModalCloseActions } from './Modal';

export interface NoticeDialogProps {
  title: string;
  text: string;
  onClose: () => void;
}

export function NoticeDialog({ title, text, onClose }: NoticeDialogProps) {
  const textId = useId();
  useAnnounced(`${title}: ${text}`, 'alert');
  return (
    <Modal className="notice-modal" role="alertdialog" label={title} describedBy={textId} onClose={onClose}>
      <h2>{title}</h2>
      <p id={textId} class="notice-text">
        {text}
      </p>
      <ModalCloseActions label="OK" onClose={onClose} />
    </Modal>
  );
}
