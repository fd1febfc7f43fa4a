// Placeholders of the attestation badge (top bar) and dialog. Their own views replace the bodies.

import { type AttestationResult } from '../../state/mainState';
import { PlaceholderDialog } from '../../components/PlaceholderDialog';

export interface AttestationBadgeProps {
  attestation: AttestationResult | null;
  checking: boolean;
  onOpen: () => void;
}

export function AttestationBadge({ attestation, checking, onOpen }: AttestationBadgeProps) {
  const text = checking ? 'Checking…' : attestation?.ok ? 'Attested' : 'Not attested';
  return (
    <button type="button" class="att-indicator" onClick={onOpen}>
      {text}
    </button>
  );
}

export interface AttestationDialogProps {
  attestation: AttestationResult | null;
  checking: boolean;
  onRecheck: () => void;
  onClose: () => void;
}

export function AttestationDialog({ onClose }: AttestationDialogProps) {
  return <PlaceholderDialog title="Attestation" onClose={onClose} />;
}
