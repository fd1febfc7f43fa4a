// The chat panel: a floating panel at the bottom right that talks with the chat sidecar about a
// run. It sends each question with the conversation so far, follows the answer through
// "chatbot-event", saves the conversation after every change and asks again a question whose
// answer was cut off when the application quit.

import { memo } from 'preact/compat';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../../ipc';
import { copyText, formatDate, formatDateTime } from '../../model/format';
import { CopyButton } from '../../components/copy';
import {
  answerPieces,
  answerClipboardText,
  listedLabel,
  renumber,
  resolveResource as resolveResourceKeys,
  type ChatResource,
} from './citations';
import {
  accepts,
  applyEvent,
  conversationTitle,
  durationText,
  highestTurnId,
  historyOf,
  latestRunId,
  loadConversation,
  newTurn,
  stampToMs,
  type ChatbotRunOption,
  type ChatPayload,
  type ConvMeta,
  type Turn,
  type TurnBookkeeping,
} from './chatModel';
import './chat.css';

export interface ConfirmRequest {
  title: string;
  message: string;
  confirmLabel: string;
  onConfirm: () => unknown;
}

/** Where a resource leads: a document of a run's tree, with the place to scroll to. */
export interface ResourceTarget {
  runId: string | null;
  relPath: string;
  anchor: string;
  chunkOffset: number | null;
  chunkLen: number | null;
}

export interface ChatPanelProps {
  resolveRunName?: (runId: string) => string;
  requestConfirm?: (request: ConfirmRequest) => void;
  /** Navigates the main screen to a document; used to open resources that have a target. */
  onNavigate?: (target: ResourceTarget) => void;
  /** Opens a resource; by default, navigates to its document when it has one. */
  onOpenResource?: (resource: ChatResource, runId: string | null) => void;
  /** Extra keys of a resource; by default, its target and label from the run's results. */
  resolveResource?: (resource: ChatResource, runId: string | null) => Promise<object | null | undefined>;
}

/** The navigation of a resource: nothing without a target document. */
export function resourceNavigation(resource: ChatResource, runId: string | null): ResourceTarget | null {
  if (typeof resource.relPath !== 'string' || !resource.relPath) return null;
  return {
    runId,
    relPath: resource.relPath,
    anchor: typeof resource.anchor === 'string' ? resource.anchor : '',
    chunkOffset: typeof resource.chunkOffset === 'number' ? resource.chunkOffset : null,
    chunkLen: typeof resource.chunk_len === 'number' ? resource.chunk_len : null,
  };
}

const TITLE = 'Chat About Your Data';
const EMPTY_TEXT =
  "Talk about anything — ideas, what's on your mind, or what's in your processed data. The chatbot looks things up in your data when a question needs it, with numbered references back to the records.";
const SHORT_ID_TIP = 'Perma-id — quote these 4 letters to find this in logs / diagnostics';
const SAVE_THROTTLE_MS = 600;
const STICK_DISTANCE_PX = 60;

function Logo() {
  return (
    <svg class="chatbot-helper-logo" width="18" height="18" viewBox="0 0 18 18" aria-hidden="true">
      <rect x="0" y="0" width="18" height="18" rx="4" fill="#1f2937" />
      <circle cx="9" cy="9" r="3.5" fill="#10b981" />
    </svg>
  );
}

export function lastActiveText(c: ConvMeta): string {
  if (typeof c.last_ts === 'number') return formatDateTime(c.last_ts);
  const ms = stampToMs(c.created);
  return ms === null ? '' : formatDateTime(ms);
}

// ---------------------------------------------------------------------------------------------
// Picker

interface PickerRow {
  key: string;
  title: string;
  date: string;
  shortId: string;
  tooltip?: string;
}

interface PickerProps {
  label: string;
  selected: PickerRow | null;
  placeholder: string;
  disabled: boolean;
  open: boolean;
  onToggle: (open: boolean) => void;
  children: preact.ComponentChildren;
}

function RowText({ row, titleOverride }: { row: PickerRow; titleOverride?: preact.ComponentChildren }) {
  return (
    <span class="chatbot-picker-row-text">
      <span class="chatbot-picker-title">{titleOverride ?? row.title}</span>
      <span class="chatbot-picker-meta">
        {row.date}
        {row.shortId && (
          <span class="chatbot-picker-short" title={SHORT_ID_TIP}>
            {' #'}
            {row.shortId}
          </span>
        )}
      </span>
    </span>
  );
}

function Picker({ label, selected, placeholder, disabled, open, onToggle, children }: PickerProps) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onToggle(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onToggle(false);
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open, onToggle]);
  return (
    <div class="chatbot-picker" ref={ref}>
      <span class="chatbot-picker-label">{label}</span>
      <button
        type="button"
        class="chatbot-picker-toggle"
        title={`Pick ${label}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => onToggle(!open)}
      >
        {selected ? <RowText row={selected} /> : <span class="chatbot-picker-placeholder">{placeholder}</span>}
      </button>
      {open && (
        <div class="chatbot-picker-menu" role="listbox" aria-label={label}>
          {children}
        </div>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// One turn

interface TurnViewProps {
  turn: Turn;
  runName: string;
  runDate: string;
  onOpen: (resource: ChatResource, runId: string | null) => void;
  onToggleLog: (id: number) => void;
}

const TurnView = memo(function TurnView({ turn, runName, runDate, onOpen, onToggleLog }: TurnViewProps) {
  const streaming = turn.status === 'streaming';
  const display = renumber(turn.a ?? '', Array.isArray(turn.resources) ? turn.resources : []);
  const showThinking = streaming && turn.thinking && !turn.retrieving && !turn.a;
  const runId = turn.runId ?? null;
  const searches = (turn.lookupLog ?? []).filter((q) => q);
  const citeTitle = runDate ? `Open source · ${runDate}` : 'Open source';
  return (
    <div class={`chatbot-turn chatbot-turn-${turn.status}`} data-turn-id={turn.id}>
      <div class="chatbot-question">{turn.q}</div>
      {turn.status === 'error' ? (
        <div class="chatbot-error error">{turn.error}</div>
      ) : (
        <div class="chatbot-answer">
          {turn.retrieving && (
            <span class="chatbot-status">
              <span class="chatbot-helper-caret">▌</span>
              Searching your data{turn.retrievingQuery ? ` for “${turn.retrievingQuery}”` : ''}…
            </span>
          )}
          {showThinking && (
            <span class="chatbot-status">
              <span class="chatbot-helper-caret">▌</span>Thinking…
            </span>
          )}
          {(turn.a || !turn.retrieving) && !showThinking && (
            <span class="chatbot-answer-text">
              {answerPieces(display.answer, display.resources).map((p, i) =>
                'text' in p ? (
                  p.text
                ) : (
                  <button
                    key={i}
                    type="button"
                    class="chatbot-helper-cite"
                    title={citeTitle}
                    onClick={() => onOpen(p.resource, runId)}
                  >
                    [{p.ref}]
                  </button>
                ),
              )}
              {streaming && !turn.retrieving && <span class="chatbot-helper-caret">▌</span>}
            </span>
          )}
        </div>
      )}
      {turn.status === 'done' && searches.length > 0 && (
        <div class="chatbot-lookup">
          <button
            type="button"
            class="chatbot-lookup-toggle"
            aria-label={turn.lookupLogExpanded ? 'Hide lookup log' : 'Show lookup log'}
            onClick={() => onToggleLog(turn.id)}
          >
            prepped for {durationText(turn.durationMs)} {turn.lookupLogExpanded ? '[−]' : '[+]'}
          </button>
          {turn.lookupLogExpanded && (
            <ol class="chatbot-lookup-log">
              {searches.map((q, i) => (
                <li key={i}>{q}</li>
              ))}
            </ol>
          )}
        </div>
      )}
      {turn.status === 'done' && Array.isArray(turn.resources) && (
        <div class="chatbot-resources">
          {display.resources.length > 0 ? (
            <>
              <div class="chatbot-resources-title">Resources from your data</div>
              {runName && (
                <div class="chatbot-resources-source">
                  {runName}
                  {runDate ? ` · ${runDate}` : ''}
                </div>
              )}
              <ol class="chatbot-resources-list">
                {display.resources.map((r) => (
                  <li key={r.index}>
                    <button type="button" class="chatbot-resource" onClick={() => onOpen(r, runId)}>
                      <span class="chatbot-resource-n">[{r.index}]</span> {listedLabel(r)}
                      {runDate && <span class="chatbot-resource-date">{runDate}</span>}
                    </button>
                  </li>
                ))}
              </ol>
            </>
          ) : (
            <div class="chatbot-resources-none">No matching resources in your data.</div>
          )}
        </div>
      )}
      {turn.status === 'done' && turn.a && (
        <div class="chatbot-turn-foot">
          <CopyButton
            inline
            borderless
            label="Copy message"
            onClick={() => copyText(answerClipboardText(display.answer, display.resources, runName, runDate))}
          />
          {typeof turn.ts === 'number' && <span class="chatbot-turn-time">{formatDateTime(turn.ts)}</span>}
        </div>
      )}
    </div>
  );
});

// ---------------------------------------------------------------------------------------------
// Panel

export function ChatPanel({
  resolveRunName,
  requestConfirm,
  onNavigate,
  onOpenResource = (resource, runId) => {
    const target = resourceNavigation(resource, runId);
    if (target) onNavigate?.(target);
  },
  resolveResource = resolveResourceKeys,
}: ChatPanelProps) {
  const [open, setOpenState] = useState(false);
  const [input, setInput] = useState('');
  const [convos, setConvos] = useState<ConvMeta[]>([]);
  const [activeId, setActiveIdState] = useState<string | null>(null);
  const [turns, setTurnsState] = useState<Turn[]>([]);
  const [runs, setRuns] = useState<ChatbotRunOption[]>([]);
  const [boundRun, setBoundRunState] = useState<string | null>(null);
  const [menu, setMenuState] = useState<'runs' | 'convos' | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);

  // The newest values for listeners and async continuations.
  const turnsRef = useRef<Turn[]>([]);
  const openRef = useRef(false);
  const activeRef = useRef<string | null>(null);
  const boundRef = useRef<string | null>(null);
  const book = useRef<TurnBookkeeping>({ localCounter: 0, listening: 0, awaited: null });
  const loaded = useRef(false);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const countAtLastChange = useRef(0);
  const snapshot = useRef<{ open: boolean; turns: Turn[] }>({ open: false, turns: [] });
  const bodyRef = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const countAtScroll = useRef(0);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const propsRef = useRef({ resolveResource, onOpenResource, resolveRunName, requestConfirm });
  propsRef.current = { resolveResource, onOpenResource, resolveRunName, requestConfirm };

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
        const message = e instanceof Error ? e.message : String(e);
        updateTurns((ts) => {
          const last = ts[ts.length - 1];
          if (!last || last.id !== turnId) return ts;
          return [...ts.slice(0, -1), { ...last, status: 'error', error: message, thinking: false }];
        });
      },
    );
  };

  const applyLoaded = async (value: unknown, resume: boolean, restorePanel: boolean) => {
    const l = loadConversation(value, resume);
    setTurns(l.turns);
    const counter = highestTurnId(l.turns);
    book.current = { localCounter: counter, listening: 0, awaited: null };
    resolveTurns(l.turns.map((t) => ({ id: t.id, resources: t.resources, runId: t.runId ?? null })));
    if (l.resumed) {
      const at = l.turns.indexOf(l.resumed);
      const history = historyOf(l.turns.slice(0, at));
      await invoke('chatbot_cancel').catch(() => {});
      book.current.listening = book.current.localCounter;
      ask(book.current.listening, l.resumed.q, history);
    }
    if (restorePanel && l.open) setOpen(true);
  };

  const activate = (id: string, value: unknown) => {
    const l = loadConversation(value, false);
    invoke('chatbot_set_active_conversation', { id, runId: latestRunId(l.turns) }).catch(() => {});
  };

  const switchTo = async (c: ConvMeta, force = false) => {
    setMenuState(null);
    if (!force && (c.id === activeRef.current || isStreaming())) return;
    setActive(c.id);
    const value = await invoke('chatbot_load_conversation', { id: c.id }).catch(() => null);
    if (activeRef.current !== c.id) return;
    await applyLoaded(value, false, false);
    activate(c.id, value);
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
      const list = await invoke<ConvMeta[]>('chatbot_list_conversations').catch(() => null);
      if (!alive) return;
      const rows = Array.isArray(list) ? list : [];
      setConvos(rows);
      if (rows.length === 0) {
        loaded.current = true;
        return;
      }
      const first = rows[0];
      setActive(first.id);
      const value = await invoke('chatbot_load_conversation', { id: first.id }).catch(() => null);
      if (!alive) return;
      await applyLoaded(value, true, true);
      loaded.current = true;
      snapshotAndSave();
      activate(first.id, value);
    })();
    return () => {
      alive = false;
      stops.forEach((s) => s());
      if (saveTimer.current) clearTimeout(saveTimer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // ----- saving ------------------------------------------------------------------------------

  const save = () => {
    const id = activeRef.current;
    if (!id) return;
    invoke('chatbot_save_conversation', { id, state: snapshot.current }).catch(() => {});
  };

  const snapshotAndSave = () => {
    const ts = turnsRef.current;
    snapshot.current = { open: openRef.current, turns: ts };
    const count = ts.length;
    const sameCount = count === countAtLastChange.current;
    countAtLastChange.current = count;
    if (!loaded.current || !activeRef.current) return;
    const lastStreaming = count > 0 && ts[count - 1].status === 'streaming';
    if (lastStreaming && sameCount) {
      if (!saveTimer.current)
        saveTimer.current = setTimeout(() => {
          saveTimer.current = null;
          save();
        }, SAVE_THROTTLE_MS);
      return;
    }
    if (saveTimer.current) {
      clearTimeout(saveTimer.current);
      saveTimer.current = null;
    }
    save();
  };

  useEffect(() => {
    snapshotAndSave();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [turns, open]);

  // ----- scrolling and focus -----------------------------------------------------------------

  useLayoutEffect(() => {
    const body = bodyRef.current;
    if (!body) return;
    const grew = turns.length > countAtScroll.current;
    countAtScroll.current = turns.length;
    if (stick.current || grew) {
      body.scrollTop = body.scrollHeight;
      stick.current = true;
    }
  }, [turns, open]);

  useEffect(() => {
    if (open) inputRef.current?.focus();
  }, [open]);

  useEffect(() => {
    if (open) loadRuns();
  }, [open, loadRuns]);

  // ----- actions -----------------------------------------------------------------------------

  const send = () => {
    const q = input.trim();
    if (!q || isStreaming()) return;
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

  const newConversation = async () => {
    setMenuState(null);
    if (isStreaming()) return;
    const meta = await invoke<ConvMeta>('chatbot_new_conversation').catch(() => null);
    if (!meta || typeof meta !== 'object') return;
    setConvos((cs) => [meta, ...cs.filter((c) => c.id !== meta.id)]);
    setActive(meta.id);
    await applyLoaded({ open: true, turns: [] }, false, false);
  };

  const commitRename = async () => {
    const r = renaming;
    if (!r) return;
    setRenaming(null);
    const text = r.text.trim();
    if (!text) return;
    const meta = await invoke<ConvMeta>('chatbot_rename_conversation', { id: r.id, label: text }).catch(() => null);
    if (meta && typeof meta === 'object') setConvos((cs) => cs.map((c) => (c.id === r.id ? meta : c)));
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

  // ----- display -----------------------------------------------------------------------------

  const runRow = (id: string | null | undefined) => runs.find((r) => r.run_id === id);
  const runNameText = (id: string | null | undefined): string => {
    if (!id) return '';
    const named = propsRef.current.resolveRunName?.(id) ?? '';
    const row = runRow(id);
    if (row) return named ? `${row.label} · ${named}` : row.label;
    return named || id;
  };
  const runDateText = (id: string | null | undefined): string => {
    const row = runRow(id);
    return row ? formatDate(row.created_at) : '';
  };

  const shownRun =
    (boundRun !== null ? runRow(boundRun) : undefined) ?? runs.find((r) => r.bound) ?? runs[0] ?? null;
  const runPickerRow = (r: ChatbotRunOption): PickerRow => ({
    key: r.run_id,
    title: runNameText(r.run_id),
    date: formatDateTime(r.created_at),
    shortId: r.short_id,
  });
  const convoRow = (c: ConvMeta): PickerRow => {
    const last = lastActiveText(c);
    return {
      key: c.id,
      title: conversationTitle(c),
      date: last,
      shortId: c.short_id,
      tooltip: `${conversationTitle(c)} · #${c.short_id} · last active ${last}`,
    };
  };
  const activeConvo = convos.find((c) => c.id === activeId) ?? null;

  if (!open) {
    return (
      <button
        type="button"
        class="chatbot-helper-pill"
        aria-label={`Open ${TITLE}`}
        onClick={() => setOpen(true)}
      >
        <Logo />
        {TITLE}
      </button>
    );
  }

  const onHeaderClick = (e: MouseEvent) => {
    const target = e.target as HTMLElement | null;
    if (target?.closest('button, select, input, textarea, a, [role="button"]')) return;
    setOpen(false);
  };

  return (
    <div class="chatbot-helper-panel" role="dialog" aria-label={TITLE} data-navigates={onNavigate ? 'yes' : 'no'}>
      <div class="chatbot-header" title="Collapse chat" onClick={onHeaderClick}>
        <Logo />
        <span class="chatbot-header-title">{TITLE}</span>
        <button type="button" class="chatbot-collapse" aria-label="Collapse chat" onClick={() => setOpen(false)}>
          _
        </button>
      </div>
      <div class="chatbot-bar chatbot-run-bar">
        {runs.length > 0 ? (
          <Picker
            label="Source run"
            selected={shownRun ? runPickerRow(shownRun) : null}
            placeholder="run"
            disabled={streaming}
            open={menu === 'runs'}
            onToggle={toggleRuns}
          >
            {runs.map((r) => {
              const row = runPickerRow(r);
              const active = shownRun?.run_id === r.run_id;
              return (
                <button
                  key={r.run_id}
                  type="button"
                  role="option"
                  aria-selected={active}
                  class={`chatbot-picker-option${active ? ' active' : ''}`}
                  onClick={() => pickRun(r.run_id)}
                >
                  <RowText row={row} />
                </button>
              );
            })}
          </Picker>
        ) : (
          <div class="chatbot-picker">
            <span class="chatbot-picker-label">Source run</span>
            {boundRun && <span title={boundRun}>{runNameText(boundRun)}</span>}
          </div>
        )}
      </div>
      <div class="chatbot-bar chatbot-convo-bar">
        <Picker
          label="Conversation"
          selected={activeConvo ? convoRow(activeConvo) : null}
          placeholder="conversation"
          disabled={streaming}
          open={menu === 'convos'}
          onToggle={toggleConvos}
        >
          <button type="button" class="chatbot-new-convo" onClick={newConversation}>
            + New conversation
          </button>
          {convos.map((c) => {
            const row = convoRow(c);
            const name = c.alias || c.short_id;
            const isRenaming = renaming?.id === c.id;
            return (
              <div key={c.id} class={`chatbot-convo-row${c.id === activeId ? ' active' : ''}`}>
                {isRenaming ? (
                  <input
                    class="chatbot-rename"
                    aria-label={`Rename ${name}`}
                    value={renaming.text}
                    ref={(el) => {
                      if (el && document.activeElement !== el) el.focus();
                    }}
                    onInput={(e) => setRenaming({ id: c.id, text: (e.target as HTMLInputElement).value })}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') {
                        e.preventDefault();
                        void commitRename();
                      } else if (e.key === 'Escape') {
                        e.stopPropagation();
                        setRenaming(null);
                      }
                    }}
                    onBlur={() => void commitRename()}
                  />
                ) : (
                  <button
                    type="button"
                    role="option"
                    aria-selected={c.id === activeId}
                    class="chatbot-picker-option"
                    title={row.tooltip}
                    onClick={() => void switchTo(c)}
                  >
                    <RowText row={row} />
                  </button>
                )}
                <button
                  type="button"
                  class="chatbot-convo-action"
                  title="Rename this conversation"
                  aria-label={`Rename ${name}`}
                  onClick={() => setRenaming({ id: c.id, text: c.alias || '' })}
                >
                  ✎
                </button>
                <button
                  type="button"
                  class="chatbot-convo-action"
                  title="Delete this conversation"
                  aria-label={`Delete ${name}`}
                  onClick={() => askDelete(c)}
                >
                  ✕
                </button>
              </div>
            );
          })}
        </Picker>
      </div>
      <div
        class="chatbot-body"
        ref={bodyRef}
        onScroll={() => {
          const b = bodyRef.current;
          if (b) stick.current = b.scrollHeight - b.scrollTop - b.clientHeight < STICK_DISTANCE_PX;
        }}
      >
        {turns.length === 0 ? (
          <p class="chatbot-empty">{EMPTY_TEXT}</p>
        ) : (
          turns.map((t) => (
            <TurnView
              key={t.id}
              turn={t}
              runName={runNameText(t.runId)}
              runDate={runDateText(t.runId)}
              onOpen={openResource}
              onToggleLog={toggleLog}
            />
          ))
        )}
      </div>
      <div class="chatbot-footer">
        <textarea
          ref={inputRef}
          rows={2}
          placeholder="Talk to your data, or just chat…"
          value={input}
          disabled={streaming}
          onInput={(e) => setInput((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        {streaming ? (
          <button type="button" class="chatbot-send" aria-label="Stop generating" onClick={stop}>
            ■
          </button>
        ) : (
          <button type="button" class="chatbot-send" aria-label="Send" disabled={!input.trim()} onClick={send}>
            ↑
          </button>
        )}
      </div>
    </div>
  );
}
