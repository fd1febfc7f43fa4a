// Placeholder of the onboarding wizard. Its own view replaces the body.

import { PlaceholderDialog } from '../../components/PlaceholderDialog';

export interface WizardProps {
  easy: boolean;
  allowCancel: boolean;
  /** With the chosen mode, or null. */
  onComplete: (mode: string | null) => void;
  onCancel: () => void;
}

export function Wizard({ easy, allowCancel, onComplete, onCancel }: WizardProps) {
  return (
    <PlaceholderDialog
      title={easy ? 'Easy Wizard' : 'Onboarding Wizard'}
      onClose={allowCancel ? onCancel : () => onComplete(null)}
    />
  );
}
