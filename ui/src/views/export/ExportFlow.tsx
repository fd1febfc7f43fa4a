// Placeholder of the export flow (export dialog and export-success note). Its own view replaces
// the body; `request` names the runs the user asked to export.

import { type ExportRequest } from '../../state/mainState';
import { PlaceholderDialog } from '../../components/PlaceholderDialog';

export interface ExportFlowProps {
  request: ExportRequest;
  onClose: () => void;
}

export function ExportFlow({ onClose }: ExportFlowProps) {
  return <PlaceholderDialog title="Export" onClose={onClose} />;
}
