// Placeholder of the Settings dialog. Its own view replaces the body.

import { PlaceholderDialog } from '../../components/PlaceholderDialog';

export interface SettingsDialogProps {
  onClose: () => void;
  /** Re-runs the availability refresh. */
  onChanged: () => void;
  onResetPaneSizes: () => void;
}

export function SettingsDialog({ onClose }: SettingsDialogProps) {
  return <PlaceholderDialog title="Settings" onClose={onClose} />;
}
