// Placeholder of Run details. Its own view replaces the body.

import { type Run } from '../../state/mainState';
import { PlaceholderDialog } from '../../components/PlaceholderDialog';

export interface RunDetailsProps {
  runId: string;
  run: Run | null;
  nowMs: number;
  onClose: () => void;
}

export function RunDetails({ onClose }: RunDetailsProps) {
  return <PlaceholderDialog title="Run details" onClose={onClose} />;
}
