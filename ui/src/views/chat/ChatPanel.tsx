// The chat panel: a floating panel at the bottom right that talks with the chat sidecar about a
// run (the state and the calls are in useChat).

import { useId } from 'preact/hooks';
import { announce } from '../../components/announce';
import { focusNextFollowed } from '../documentPane/anchorFollow';
import { renewForReader } from '../../components/renamed';
import { useFocusBack } from '../../components/useFocusBack';
import { formatDate, formatDateTime } from '../../model/format';
import { resolveResource as resolveResourceKeys, type ChatResource } from './citations';
import { chatRunTitle, type ChatbotRunOption } from './chatModel';
import { ConversationPicker } from './ConversationPicker';
import { Picker, RowText, rowName, type PickerRow } from './Picker';
import { TurnView } from './TurnView';
import { turnGroups, useTurnsForReader } from './turnsForReader';
import { useChat, type ConfirmRequest } from './useChat';
import './chat.css';

export { lastActiveText, type ConfirmRequest } from './useChat';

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
  /** Reports a failure in the page's own dialog. */
  notify?: (notice: { title: string; text: string }) => void;
  /** Navigates the main screen to a document; used to open resources that have a target. */
  /** Opens the target; false when there is nothing to open (its run is no longer listed). */
  onNavigate?: (target: ResourceTarget) => boolean | void;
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
const NOTHING_TO_OPEN = 'This resource has no record to open.';
const RUN_GONE = 'This resource cannot be opened: the run it comes from is no longer in the runs list (it was deleted).';
const MESSAGE_HINT = 'Talk to your data, or just chat…';
const EMPTY_TEXT =
  "Talk about anything — ideas, what's on your mind, or what's in your processed data. The chatbot looks things up in your data when a question needs it, with numbered references back to the records.";

function Logo() {
  return (
    <svg class="chatbot-helper-logo" width="18" height="18" viewBox="0 0 18 18" aria-hidden="true">
      <rect x="0" y="0" width="18" height="18" rx="4" fill="#1f2937" />
      <circle cx="9" cy="9" r="3.5" fill="#10b981" />
    </svg>
  );
}

export function ChatPanel({
  resolveRunName,
  requestConfirm,
  notify,
  onNavigate,
  onOpenResource = (resource, runId) => {
    const target = resourceNavigation(resource, runId);
    // A resource that opens nothing says why, rather than nothing at all.
    if (!target) {
      announce(NOTHING_TO_OPEN, 'alert');
      return;
    }
    if (onNavigate?.(target) === false) {
      announce(runId ? RUN_GONE : NOTHING_TO_OPEN, 'alert');
      return;
    }
    // The cited place takes the focus, as a followed link in a document hands it on.
    if (target.anchor) focusNextFollowed();
  },
  resolveResource = resolveResourceKeys,
}: ChatPanelProps) {
  const chat = useChat({ resolveResource, onOpenResource, resolveRunName, requestConfirm, notify });
  const { open, setOpen, input, setInput, turns, runs, boundRun, menu, streaming, bodyRef, onScroll, inputRef } = chat;
  const { loadError } = chat;
  useTurnsForReader(bodyRef, turns, open);
  const errorId = useId();
  const { send, stop, toggleLog, openResource, toggleRuns, pickRun } = chat;
  // The message box is disabled while the answer streams: it takes the focus back at the end.
  useFocusBack(streaming, inputRef);

  const runRow = (id: string | null | undefined) => runs.find((r) => r.run_id === id);
  const runNameText = (id: string | null | undefined): string => {
    if (!id) return '';
    const named = chat.resolveRunName(id);
    const row = runRow(id);
    if (row) return chatRunTitle(row, named);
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
        <button
          type="button"
          class="chatbot-collapse"
          aria-label="Collapse chat"
          data-focus-successor=".chatbot-helper-pill"
          onClick={() => setOpen(false)}
        >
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
                  tabIndex={-1}
                  class={`chatbot-picker-option${active ? ' active' : ''}`}
                  aria-label={rowName(row)}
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
        <ConversationPicker chat={chat} />
      </div>
      <div
        class="chatbot-body"
        ref={bodyRef}
        onScroll={onScroll}
      >
        {loadError ? (
          // Said when the load failed (useChat), whether the panel was open or not.
          <p id={errorId} class="error chatbot-load-error" role="alert">
            {loadError}
          </p>
        ) : turns.length === 0 ? (
          <p class="chatbot-empty">{EMPTY_TEXT}</p>
        ) : (
          // In groups of a few turns: what is out of view is skipped a group at a time
          // (turnsForReader.ts), each group new with the conversation (keyed by its first turn).
          turnGroups(turns).map((group) => (
            <div key={group[0]!.id} class="chatbot-turn-group">
              {group.map((t) => (
                <TurnView
                  key={t.id}
                  turn={t}
                  runName={runNameText(t.runId)}
                  runDate={runDateText(t.runId)}
                  onOpen={openResource}
                  onToggleLog={toggleLog}
                />
              ))}
            </div>
          ))
        )}
      </div>
      <div class="chatbot-footer">
        <textarea
          ref={inputRef}
          rows={2}
          placeholder={MESSAGE_HINT}
          // Named by the hint it shows: a reader that takes no placeholder for a name would say
          // nothing of the box when the focus comes back to it.
          aria-label={MESSAGE_HINT}
          value={input}
          disabled={streaming || loadError !== null}
          // Off for a conversation that could not be loaded or listed: the error is why.
          aria-describedby={loadError ? errorId : undefined}
          onInput={(e) => setInput((e.target as HTMLTextAreaElement).value)}
          // Left for another control (not for another window, which leaves it focused here): drawn
          // anew, so that the screen reader, whose caret context stays in the box the user typed in
          // and which says nothing of a focus coming to that context, reads it when Tab or Shift+Tab
          // comes back to it.
          onBlur={(e) => {
            const box = e.currentTarget as HTMLTextAreaElement;
            queueMicrotask(() => {
              if (box.isConnected && box.ownerDocument.activeElement !== box) renewForReader(box, [bodyRef.current]);
            });
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        {streaming ? (
          <button type="button" class="chatbot-send" aria-label="Stop generating" onClick={stop}>
            <span aria-hidden="true">■</span>
          </button>
        ) : (
          <button type="button" class="chatbot-send" aria-label="Send" disabled={!input.trim()} onClick={send}>
            <span aria-hidden="true">↑</span>
          </button>
        )}
      </div>
    </div>
  );
}

