// The panes' widths, dragged by their dividers or put back to the defaults, and the reduced-motion
// preference the page follows.

import { invoke } from '../ipc';
import { draggedWidth, DEFAULT_PANE_WIDTHS, type SizedPane } from '../model/paneLimits';
import { ScreenPart } from './screenContext';

export class PaneLayout extends ScreenPart {
  private drag: { pane: SizedPane; startX: number; start: number } | null = null;

  startDrag(pane: SizedPane, clientX: number): void {
    this.drag = { pane, startX: clientX, start: this.state.paneWidths[pane] };
  }

  dragMove(clientX: number): void {
    const d = this.drag;
    if (!d) return;
    const w = draggedWidth(d.pane, d.start, clientX - d.startX);
    if (this.state.paneWidths[d.pane] !== w) this.store.patch({ paneWidths: { ...this.state.paneWidths, [d.pane]: w } });
  }

  /** A mouse button went up: the drag, if any, ends. */
  endDrag(): void {
    this.drag = null;
  }

  resetPaneSizes(): void {
    this.store.patch({ paneWidths: DEFAULT_PANE_WIDTHS });
    invoke('reset_window_size').catch((e: unknown) => this.deps.log('reset_window_size:', e));
  }

  setReducedMotion(on: boolean): void {
    if (this.state.reducedMotion !== on) this.store.patch({ reducedMotion: on });
  }
}
