// The state of the chat panel: conversations, turns, the bound run, and the calls that keep them
// in step with the chat sidecar. It sends each question with the conversation so far, follows the
// answer through "chatbot-event", saves the conversation after every change and asks again a
// question whose answer was cut off when the application quit. A conversation that could not be
// loaded is never shown as empty nor saved: its error shows in its place, and is said; so does a
// listing that failed, and no turn is taken that could not be saved.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../../ipc';
import { errorText } from '../../model/errorWords';
import { announce } from '../../components/announce';
import { formatDateTime } from '../../model/format';
import { type ChatResource } from './citations';
import {
  accepts,
  applyEvent,
  conversationTitle,
  highestTurnId,
  historyOf,
  latestRunId,
  loadConversation,
  newTurn,
  stampToMs,
  type ChatbotRunOption,
  type ChatPayload,
  type LoadedConversation,
  type ConvMeta,
  type Turn,
  type TurnBookkeeping,
} from './chatModel';
import { useConversationSaver, useStickyScroll } from './chatEffects';

export interface ConfirmRequest {
  title: string;
  message: string;
  confirmLabel: string;
  onConfirm: () => unknown;
}

export interface ChatCallbacks {
  resolveRunName?: ((runId: string) => string) | undefined;
  requestConfirm?: ((request: ConfirmRequest) => void) | undefined;
  /** Reports a failure in the page's own dialog. */
  notify?: ((notice: { title: string; text: string }) => void) | undefined;
  onOpenResource: (resource: ChatResource, runId: string | null) => void;
  resolveResource: (resource: ChatResource, runId: string | null) => Promise<object | null | undefined>;
}

export function lastActiveText(c: ConvMeta): string {
  if (typeof c.last_ts === 'number') return formatDateTime(c.last_ts);
  const ms = stampToMs(c.created);
  return ms === null ? '' : formatDateTime(ms);
}

export type Chat = ReturnType<typeof useChat>;

export function useChat({ resolveResource, onOpenResource, resolveRunName, requestConfirm, notify }: ChatCallbacks) {
  const [open, setOpenState] = useState(false);
  /** The panel opens as it was left at the last quit: the focus stays where the launch puts it. */
  const openedByRestore = useRef(false);
  const [input, setInput] = useState('');
  const [convos, setConvos] = useState<ConvMeta[]>([]);
  const [activeId, setActiveIdState] = useState<string | null>(null);
  const [turns, setTurnsState] = useState<Turn[]>([]);
  const [runs, setRuns] = useState<ChatbotRunOption[]>([]);
  const [boundRun, setBoundRunState] = useState<string | null>(null);
  const [menu, setMenuState] = useState<'runs' | 'convos' | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const [loadError, setLoadErrorState] = useState<string | null>(null);

  // The newest values for listeners and async continuations.
  const turnsRef = useRef<Turn[]>([]);
  const openRef = useRef(false);
  const activeRef = useRef<string | null>(null);
  const boundRef = useRef<string | null>(null);
  const book = useRef<TurnBookkeeping>({ localCounter: 0, listening: 0, awaited: null });
  /** Whether the active conversation's own turns are shown: nothing is saved under its id before. */
  const loaded = useRef(false);
  const loadErrorRef = useRef<string | null>(null);
  const propsRef = useRef({ resolveResource, onOpenResource, resolveRunName, requestConfirm, notify });
  propsRef.current = { resolveResource, onOpenResource, resolveRunName, requestConfirm, notify };

  const setTurns = (next: Turn[]) => {
    turnsRef.current = next;
    setTurnsState(next);
  };
  const updateTurns = (fn: (t: Turn[]) => Turn[]) => setTurns(fn(turnsRef.current));
  const setOpen = (v: boolean) => {
    openRef.current = v;
    setOpenState(v);
  };
  const setActive = (id: string | null) => {
    activeRef.current = id;
    setActiveIdState(id);
  };
  const setLoadError = (text: string | null) => {
    loadErrorRef.current = text;
    setLoadErrorState(text);
  };
  const setBound = (run: string | null) => {
    boundRef.current = run;
    setBoundRunState(run);
  };

  const streaming = turns.length > 0 && turns[turns.length - 1].status === 'streaming';

  // ----- loading -----------------------------------------------------------------------------

  const loadRuns = useCallback(() => {
    invoke<ChatbotRunOption[]>('chatbot_list_runs').then(
      (rows) => setRuns(Array.isArray(rows) ? rows : []),
      () => {},
    );
  }, []);

  // Resolves the resources of several turns and applies them in one update (one render, one
  // save), however many turns a loaded conversation has.
  const resolveTurns = (jobs: { id: number; resources: ChatResource[] | null; runId: string | null }[]) => {
    const resolve = propsRef.current.resolveResource;
    const todo = jobs.filter((j) => Array.isArray(j.resources) && j.resources.length > 0);
    if (todo.length === 0) return;
    const convo = activeRef.current;
    Promise.all(
      todo.map((j) =>
        Promise.all(
          (j.resources as ChatResource[]).map((r) =>
            Promise.resolve()
              .then(() => resolve(r, j.runId))
              .then(
                (extra) => (extra && typeof extra === 'object' ? { ...r, ...extra } : r),
                () => r,
              ),
          ),
        ).then((list) => [j.id, list] as const),
      ),
    ).then((done) => {
      // The answers may belong to a conversation that is no longer shown.
      if (activeRef.current !== convo) return;
      // Stored turns keep their resolved keys, so a reload usually resolves to the same lists:
      // only turns whose resources changed are replaced (and re-rendered).
      const byId = new Map<number, ChatResource[]>();
      for (const [id, list] of done) {
        const turn = turnsRef.current.find((t) => t.id === id);
        if (turn && JSON.stringify(turn.resources) !== JSON.stringify(list)) byId.set(id, list);
      }
      if (byId.size === 0) return;
      updateTurns((ts) => ts.map((t) => (byId.has(t.id) ? { ...t, resources: byId.get(t.id) as ChatResource[] } : t)));
    });
  };

  const ask = (turnId: number, query: string, history: unknown[]) => {
    invoke<number>('chatbot', { query, history }).then(
      (id) => {
        if (typeof id === 'number' && book.current.listening === turnId) book.current.awaited = id;
      },
      (e: unknown) => {
        const message = errorText(e);
        updateTurns((ts) => {
          const last = ts[ts.length - 1];
          if (!last || last.id !== turnId) return ts;
          return [...ts.slice(0, -1), { ...last, status: 'error', error: message, thinking: false }];
        });
      },
    );
  };

  /** Shows a loaded conversation; its question cut off at quit, if asked for, is returned. */
  const applyLoaded = (value: unknown, resume: boolean, restorePanel: boolean): LoadedConversation => {
    const l = loadConversation(value, resume);
    setTurns(l.turns);
    const counter = highestTurnId(l.turns);
    book.current = { localCounter: counter, listening: 0, awaited: null };
    resolveTurns(l.turns.map((t) => ({ id: t.id, resources: t.resources, runId: t.runId ?? null })));
    if (restorePanel && l.open && !openRef.current) {
      openedByRestore.current = true;
      setOpen(true);
    }
    return l;
  };

  /** Asks again the question of a loaded conversation whose answer was cut off. */
  const resume = async (l: LoadedConversation) => {
    if (!l.resumed) return;
    const at = l.turns.indexOf(l.resumed);
    const history = historyOf(l.turns.slice(0, at));
    await invoke('chatbot_cancel').catch(() => {});
    book.current.listening = book.current.localCounter;
    ask(book.current.listening, l.resumed.q, history);
  };

  /**
   * A load that failed: nothing of the conversation is shown and nothing is saved under its id (an
   * empty conversation saved there would replace the stored one); the error shows and is said.
   */
  const failLoad = (e: unknown) => {
    loaded.current = false;
    book.current = { localCounter: 0, listening: 0, awaited: null };
    setTurns([]);
    const text = `This conversation could not be loaded: ${errorText(e)}`;
    setLoadError(text);
    announce(text, 'alert');
  };

  /**
   * A listing that failed: there is no conversation a turn could be saved in, so none is taken
   * (the message box is off, with this as its reason) until one listed later is picked.
   */
  const failList = (e: unknown) => {
    loaded.current = false;
    setTurns([]);
    const why = errorText(e);
    const text = `Your conversations could not be listed, so nothing said here could be saved: ${why}. Open the conversation menu to try again.`;
    setLoadError(text);
    announce(text, 'alert');
  };

  /** Shows a conversation whose load succeeded; from now on its changes are saved. */
  const showLoaded = (value: unknown, resume: boolean, restorePanel: boolean): LoadedConversation => {
    setLoadError(null);
    const l = applyLoaded(value, resume, restorePanel);
    loaded.current = true;
    return l;
  };

  /** Makes a conversation the backend's active one; this restarts a running chat process. */
  const activate = (id: string, value: unknown): Promise<void> => {
    const l = loadConversation(value, false);
    return invoke('chatbot_set_active_conversation', { id, runId: latestRunId(l.turns) }).then(
      () => {},
      () => {},
    );
  };

  const switchTo = async (c: ConvMeta, force = false) => {
    setMenuState(null);
    // The conversation shown is picked again only to load it once more after a failed load.
    if (!force && ((c.id === activeRef.current && !loadErrorRef.current) || isStreaming())) return;
    setActive(c.id);
    loaded.current = false;
    let value: unknown;
    try {
      value = await invoke('chatbot_load_conversation', { id: c.id });
    } catch (e) {
      if (activeRef.current === c.id) failLoad(e);
      return;
    }
    if (activeRef.current !== c.id) return;
    showLoaded(value, false, false);
    await activate(c.id, value);
  };

  const isStreaming = () => {
    const ts = turnsRef.current;
    return ts.length > 0 && ts[ts.length - 1].status === 'streaming';
  };

  // ----- events ------------------------------------------------------------------------------

  const onEvent = (raw: unknown) => {
    const payload: ChatPayload = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as ChatPayload) : {};
    if (!accepts(book.current, payload)) return;
    const effect = applyEvent(turnsRef.current, payload, boundRef.current, Date.now());
    if (effect.bound !== undefined) {
      setBound(effect.bound);
      loadRuns();
      return;
    }
    if (effect.turns !== turnsRef.current) setTurns(effect.turns);
    if (effect.resolve) {
      const last = effect.turns[effect.turns.length - 1];
      if (last && last.id === book.current.listening)
        resolveTurns([{ id: last.id, resources: last.resources, runId: last.runId ?? null }]);
    }
  };
  const onEventRef = useRef(onEvent);
  onEventRef.current = onEvent;

  useEffect(() => {
    const stops = [
      listen('runs-changed', () => loadRuns()),
      listen('chatbot-event', (p) => onEventRef.current(p)),
    ];
    let alive = true;
    (async () => {
      let list: ConvMeta[] | null;
      try {
        list = await invoke<ConvMeta[]>('chatbot_list_conversations');
      } catch (e) {
        if (alive) failList(e);
        return;
      }
      if (!alive) return;
      const rows = Array.isArray(list) ? list : [];
      setConvos(rows);
      if (rows.length === 0) {
        loaded.current = true;
        return;
      }
      const first = rows[0];
      setActive(first.id);
      let value: unknown;
      try {
        value = await invoke('chatbot_load_conversation', { id: first.id });
      } catch (e) {
        if (alive) failLoad(e);
        return;
      }
      if (!alive) return;
      const l = showLoaded(value, true, true);
      snapshotAndSave();
      // The conversation becomes the active one before its cut-off question is asked again:
      // making it active restarts the chat process, which would end an answer under way.
      await activate(first.id, value);
      if (!alive || activeRef.current !== first.id) return;
      await resume(l);
    })();
    return () => {
      alive = false;
      stops.forEach((s) => s());
      saver.cancel();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const saver = useConversationSaver({
    turns,
    open,
    turnsRef,
    openRef,
    activeRef,
    loaded,
    onSaveFailed: (e) =>
      propsRef.current.notify?.({
        title: 'Conversation not saved',
        text: `This conversation could not be saved: ${errorText(e)}. It is saved again with its next change.`,
      }),
  });
  const snapshotAndSave = saver.snapshotAndSave;
  const { bodyRef, inputRef, onScroll } = useStickyScroll(turns, open, openedByRestore);

  useEffect(() => {
    if (open) loadRuns();
  }, [open, loadRuns]);

  // ----- actions -----------------------------------------------------------------------------

  const send = () => {
    const q = input.trim();
    if (!q || isStreaming() || loadErrorRef.current) return;
    const id = book.current.localCounter + 1;
    book.current = { localCounter: id, listening: id, awaited: null };
    const history = historyOf(turnsRef.current);
    setTurns([...turnsRef.current, newTurn(id, q, Date.now())]);
    setInput('');
    ask(id, q, history);
  };

  const stop = () => {
    invoke('chatbot_cancel').catch(() => {});
    updateTurns((ts) => {
      const last = ts[ts.length - 1];
      if (!last || last.status !== 'streaming') return ts;
      return [...ts.slice(0, -1), { ...last, status: 'done', retrieving: false }];
    });
  };

  const toggleLog = useCallback((id: number) => {
    updateTurns((ts) => ts.map((t) => (t.id === id ? { ...t, lookupLogExpanded: !t.lookupLogExpanded } : t)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const openResource = useCallback((r: ChatResource, runId: string | null) => {
    propsRef.current.onOpenResource?.(r, runId);
  }, []);

  const toggleMenu = useCallback(
    (which: 'runs' | 'convos', want: boolean) => {
      setMenuState(want ? which : null);
      if (!want) return;
      if (which === 'runs') loadRuns();
      else
        invoke<ConvMeta[]>('chatbot_list_conversations').then(
          (rows) => Array.isArray(rows) && setConvos(rows),
          () => {},
        );
    },
    [loadRuns],
  );
  const toggleRuns = useCallback((v: boolean) => toggleMenu('runs', v), [toggleMenu]);
  const toggleConvos = useCallback((v: boolean) => toggleMenu('convos', v), [toggleMenu]);

  const pickRun = (runId: string | null) => {
    setMenuState(null);
    if (!runId || runId === boundRef.current) return;
    setBound(runId);
    invoke('chatbot_select_run', { runId }).catch(() => {});
  };

  /** A new conversation is being made: the menu, still open meanwhile, makes no second one. */
  const making = useRef(false);
  const newConversation = async () => {
    if (making.current) return;
    if (isStreaming()) {
      setMenuState(null);
      return;
    }
    let meta: ConvMeta | null;
    making.current = true;
    try {
      // The menu closes once the conversation is made: the toggle, given the focus back as it
      // closes, then shows the new one and is read once, by it.
      meta = await invoke<ConvMeta>('chatbot_new_conversation');
    } catch (e) {
      setMenuState(null);
      // The backend took the new conversation back: the one shown stays, and the user is told why.
      const text = `A new conversation could not be made: ${errorText(e)}`;
      propsRef.current.notify?.({ title: 'New conversation failed', text });
      return;
    } finally {
      making.current = false;
    }
    setMenuState(null);
    if (!meta || typeof meta !== 'object') return;
    setConvos((cs) => [meta, ...cs.filter((c) => c.id !== meta.id)]);
    setActive(meta.id);
    showLoaded({ open: true, turns: [] }, false, false);
  };

  const commitRename = async () => {
    const r = renaming;
    if (!r) return;
    setRenaming(null);
    const text = r.text.trim();
    if (!text) return;
    const meta = await invoke<ConvMeta>('chatbot_rename_conversation', { id: r.id, label: text }).catch(() => null);
    if (meta && typeof meta === 'object') {
      setConvos((cs) => cs.map((c) => (c.id === r.id ? meta : c)));
      announce(`Conversation renamed to ${text}`);
    }
  };

  const askDelete = (c: ConvMeta) => {
    const title = conversationTitle(c);
    propsRef.current.requestConfirm?.({
      title: 'Delete conversation?',
      message: `“${title}” (last active ${lastActiveText(c)}) and its full history will be permanently removed. This can't be undone.`,
      confirmLabel: 'Yes, delete',
      onConfirm: async () => {
        const next = await invoke<ConvMeta>('chatbot_delete_conversation', { id: c.id });
        const list = await invoke<ConvMeta[]>('chatbot_list_conversations').catch(() => null);
        if (Array.isArray(list)) setConvos(list);
        if (next && typeof next === 'object' && next.id) await switchTo(next, true);
      },
    });
  };

  return {
    open,
    setOpen,
    input,
    setInput,
    convos,
    activeId,
    turns,
    runs,
    boundRun,
    menu,
    renaming,
    setRenaming,
    streaming,
    loadError,
    bodyRef,
    onScroll,
    inputRef,
    resolveRunName: (id: string) => propsRef.current.resolveRunName?.(id) ?? '',
    send,
    stop,
    toggleLog,
    openResource,
    toggleRuns,
    toggleConvos,
    pickRun,
    newConversation,
    commitRename,
    askDelete,
    switchTo,
  };
}
