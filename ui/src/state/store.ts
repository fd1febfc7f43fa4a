// A tiny observable holder of one immutable state value.

export type Listener<S> = (next: S, prev: S) => void;

export class Store<S> {
  private value: S;
  private readonly listeners = new Set<Listener<S>>();

  constructor(initial: S) {
    this.value = initial;
  }

  get(): S {
    return this.value;
  }

  /** Replaces the state with `fn(state)`; listeners run only when the value changed. */
  update(fn: (s: S) => S): void {
    const prev = this.value;
    const next = fn(prev);
    if (next === prev) return;
    this.value = next;
    for (const l of [...this.listeners]) l(next, prev);
  }

  /** Merges a partial state. */
  patch(p: Partial<S>): void {
    this.update((s) => ({ ...s, ...p }));
  }

  subscribe(fn: Listener<S>): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }
}
