// The page's one door to the application. Every command, event, dialog and link goes through
// this module; nothing else in the page touches the host's script interface.
//
// The host injects a frozen global before the page's script runs. Tests install a fake bridge
// (createFakeBridge + installBridge) so that components run without the host.

export type EventHandler<T = unknown> = (payload: T, event: string) => void;
export type Unlisten = () => void;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface ConfirmOptions {
  title?: string;
  okLabel?: string;
  cancelLabel?: string;
  kind?: 'info' | 'warning' | 'error';
  /**
   * The yes destroys something: the window's dialog answers no to Enter and Escape, and draws the
   * yes button (which then names the action) as a destructive one.
   */
  destructive?: boolean;
}

/** What the host provides as `window.__quillmere`. */
export interface Bridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, fn: EventHandler): Unlisten;
  ready(): void;
  dialog: {
    open(options: OpenDialogOptions): Promise<string | string[] | null>;
    confirm(message: string, options?: ConfirmOptions): Promise<boolean>;
  };
  opener: {
    openUrl(url: string): Promise<void>;
  };
}

declare global {
  interface Window {
    __quillmere?: Bridge;
  }
}

/** Events the host delivers while files are dragged over and dropped onto the page. */
export const DRAG_EVENTS = {
  enter: 'drag-enter',
  over: 'drag-over',
  drop: 'drag-drop',
  leave: 'drag-leave',
} as const;

/** Payload of "drag-drop": the dropped files and where they were dropped. */
export interface DragDropPayload {
  paths: string[];
  position: { x: number; y: number };
}

let override: Bridge | null = null;

const MISSING = 'the application bridge is not available';

function bridge(): Bridge | null {
  if (override) return override;
  if (typeof window !== 'undefined' && window.__quillmere) return window.__quillmere;
  return null;
}

function asError(e: unknown): Error {
  return e instanceof Error ? e : new Error(String(e));
}

/**
 * Invokes a backend command with one argument object (camelCase keys). Resolves with the
 * command's JSON answer; rejects with an Error whose message is the backend's error text.
 */
export function invoke<T = unknown>(cmd: string, args?: object): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error(MISSING));
  try {
    const answer = args === undefined ? b.invoke(cmd) : b.invoke(cmd, args);
    return answer.then(
      (v) => v as T,
      (e: unknown) => {
        throw asError(e);
      },
    );
  } catch (e) {
    return Promise.reject(asError(e));
  }
}

/**
 * Listens to a named backend event. Returns the function that stops listening; calling it more
 * than once is harmless. Without a bridge (a plain browser) nothing is ever delivered.
 */
export function listen<T = unknown>(event: string, fn: EventHandler<T>): Unlisten {
  const b = bridge();
  if (!b) return () => {};
  let active = true;
  const stop = b.listen(event, (payload, name) => {
    if (active) fn(payload as T, name);
  });
  return () => {
    if (!active) return;
    active = false;
    stop();
  };
}

/** Tells the host the page's listeners are in place, so held events may flow. */
export function ready(): void {
  bridge()?.ready();
}

export const dialog = {
  open(options: OpenDialogOptions): Promise<string | string[] | null> {
    const b = bridge();
    if (!b) return Promise.reject(new Error(MISSING));
    return b.dialog.open(options).catch((e: unknown) => {
      throw asError(e);
    });
  },
  confirm(message: string, options?: ConfirmOptions): Promise<boolean> {
    const b = bridge();
    if (!b) return Promise.reject(new Error(MISSING));
    return b.dialog.confirm(message, options).catch((e: unknown) => {
      throw asError(e);
    });
  },
};

export const opener = {
  /** Opens an address in the user's browser; the host refuses anything but http(s), mailto, tel. */
  openUrl(url: string): Promise<void> {
    const b = bridge();
    if (!b) return Promise.reject(new Error(MISSING));
    return b.opener.openUrl(url).catch((e: unknown) => {
      throw asError(e);
    });
  },
};

// ---------------------------------------------------------------------------------------------
// Test seam

/** Replaces the host's bridge (null restores it). Used by tests and by nothing in the page. */
export function installBridge(b: Bridge | null): void {
  override = b;
}

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface InvokeCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

export interface FakeBridge extends Bridge {
  /** Answers by command name; a handler may return a value or a promise, or throw to reject. */
  handlers: Map<string, CommandHandler>;
  /** Every invoke, in order. */
  calls: InvokeCall[];
  /** How often `ready` was called. */
  readyCount: number;
  /** The URLs handed to the opener. */
  openedUrls: string[];
  /** What the open dialog answers next; a function is called with the options. */
  openAnswer: string | string[] | null | ((o: OpenDialogOptions) => string | string[] | null);
  /** What the confirm dialog answers next. */
  confirmAnswer: boolean;
  /** The questions the confirm dialog was asked, in order. */
  confirmed: { message: string; options: ConfirmOptions | undefined }[];
  /** Delivers an event to every listener of that name, as the host would. */
  emit(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  callsOf(cmd: string): InvokeCall[];
}

/** A bridge with an in-memory event bus and scripted command answers. */
export function createFakeBridge(handlers: Record<string, CommandHandler> = {}): FakeBridge {
  const listeners = new Map<string, Set<EventHandler>>();
  const fake: FakeBridge = {
    handlers: new Map(Object.entries(handlers)),
    calls: [],
    readyCount: 0,
    openedUrls: [],
    openAnswer: null,
    confirmAnswer: false,
    confirmed: [],
    invoke(cmd, args) {
      const record = args === undefined ? undefined : { ...(args as Record<string, unknown>) };
      fake.calls.push({ cmd, args: record });
      const h = fake.handlers.get(cmd);
      if (!h) return Promise.reject(new Error(`Command ${cmd} not found`));
      try {
        return Promise.resolve(h(record ?? {}));
      } catch (e) {
        return Promise.reject(asError(e));
      }
    },
    listen(event, fn) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(fn);
      return () => {
        set.delete(fn);
      };
    },
    ready() {
      fake.readyCount += 1;
    },
    dialog: {
      open(options) {
        const a = fake.openAnswer;
        return Promise.resolve(typeof a === 'function' ? a(options) : a);
      },
      confirm(message, options) {
        fake.confirmed.push({ message, options });
        return Promise.resolve(fake.confirmAnswer);
      },
    },
    opener: {
      openUrl(url) {
        fake.openedUrls.push(url);
        return Promise.resolve();
      },
    },
    emit(event, payload = null) {
      for (const fn of [...(listeners.get(event) ?? [])]) fn(payload, event);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    callsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd);
    },
  };
  return fake;
}
