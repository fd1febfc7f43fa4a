// What the call table is given: the props of the table, whose handlers its rows take too.

import type { EmbeddingsGroup, LlmCall } from './callStats';
import type { TableRowModel } from './callRows';

export interface CallTableProps {
  runId: string;
  /** The statistics' marker: an open detail is read again when it changes. */
  marker: string | null;
  /** The rows, answered one at a time; a new model when they change. */
  rows: TableRowModel;
  embeddings: EmbeddingsGroup | null;
  embeddingsOpen: boolean;
  pendingSkips: ReadonlySet<string>;
  overrides: ReadonlyMap<string, boolean>;
  onToggleChain: (leafId: string, rowKey: string, el: HTMLElement) => void;
  onToggleDetail: (callId: string, rowKey: string, el: HTMLElement) => void;
  onSkip: (callId: string) => void;
  onBust: (call: LlmCall) => void;
  /** The slots of the rows drawn, [start, end). */
  onView: (start: number, end: number) => void;
}
