// Placeholder of the chat panel (always present). Its own view replaces the body.

import { type ConfirmRequest, type NavigateTarget } from '../../state/mainState';

export interface ChatPanelProps {
  resolveRunName: (runId: string) => string;
  /** Opens the confirm dialog; confirming awaits the request's onConfirm, then closes it. */
  requestConfirm: (req: ConfirmRequest) => void;
  onNavigate: (t: NavigateTarget) => void;
}

export function ChatPanel(_props: ChatPanelProps) {
  return null;
}
