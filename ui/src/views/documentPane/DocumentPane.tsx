// Placeholder of the document pane (right pane). Its own view replaces the body; the props are
// what the main screen hands it.

import { type NavigateTarget, type Run, type SelectedDoc } from '../../state/mainState';

export interface DocumentPaneProps {
  selectedRun: Run | null;
  selectedFile: SelectedDoc | null;
  content: string;
  error: string | null;
  inputsCount: number;
  runsCount: number;
  onNavigate: (t: NavigateTarget) => void;
  onOpenUrl: (url: string) => void;
  canBack: boolean;
  canForward: boolean;
  onBack: () => void;
  onForward: () => void;
  runFacts: unknown[];
  soleInputFile: string | null;
  refreshTick: number;
}

export function DocumentPane({ selectedFile, content, error }: DocumentPaneProps) {
  if (error) return <div class="error-text">{error}</div>;
  if (!selectedFile) return <div class="empty">Select a document.</div>;
  return <pre class="md-raw">{content}</pre>;
}
