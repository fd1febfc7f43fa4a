// What the parts of the main screen's controller share: the page-wide state, the outside world
// (console, clocks) and the few steps of the screen that each part may ask for.

import type { ConfirmRequest, MainState, Notice } from './mainState';
import type { Store } from './store';

export interface MainScreenDeps {
  /** Developer console. */
  log: (label: string, error: unknown) => void;
  /** High-resolution clock in ms (launch traces). */
  perfNow: () => number;
  /** Marks a runs-list read for the page benchmark (bench/runs_page_bench.py). */
  probe: (name: 'listRunsCalls' | 'runsReceivedMs') => void;
}

export const defaultDeps: MainScreenDeps = {
  log: (label, e) => console.error(label, e),
  perfNow: () => performance.now(),
  probe: (name) => {
    // Counters on the document element, read by the benchmark: the number of list_runs calls
    // and the page clock when the last answer arrived.
    const data = document.documentElement.dataset;
    data[name] = name === 'listRunsCalls' ? String(Number(data[name] ?? 0) + 1) : String(performance.now());
  },
};

export interface ScreenContext {
  readonly store: Store<MainState>;
  readonly deps: MainScreenDeps;
  /** Notes a launch-trace step. */
  trace(step: string): void;
  requestConfirm(req: ConfirmRequest): void;
  /** Reports a failure in the page's own dialog (never the web view's blocking alert). */
  notify(notice: Notice): void;
  closeConfirm(): void;
}

/** A part of the controller: reads and changes the state through the screen's context. */
export abstract class ScreenPart {
  constructor(protected readonly ctx: ScreenContext) {}

  protected get store(): Store<MainState> {
    return this.ctx.store;
  }

  protected get deps(): MainScreenDeps {
    return this.ctx.deps;
  }

  protected get state(): MainState {
    return this.ctx.store.get();
  }
}

export function asList<T = unknown>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}
