// A dialog whose full view has not been built into the page yet: it shows its title and closes
// on its button, the backdrop or Escape.

import { Modal, ModalCloseActions } from './Modal';

export function PlaceholderDialog({ title, onClose }: { title: string; onClose: () => void }) {
  return (
    <Modal className="placeholder-modal" label={title} onClose={onClose}>
      <h1>{title}</h1>
      <ModalCloseActions onClose={onClose} />
    </Modal>
  );
}
