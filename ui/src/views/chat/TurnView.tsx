// One question and its answer in the chat panel: the streamed answer with its citations, the
// lookup log, the resources from the user's data and the copy button.

import { memo } from 'preact/compat';
import { useEffect, useRef } from 'preact/hooks';
import { announce, Said } from '../../components/announce';
import { copyText, formatDateTime } from '../../model/format';
import { CopyButton } from '../../components/copy';
import { answerPieces, answerClipboardText, listedLabel, renumber, type ChatResource } from './citations';
import { durationText, type Turn } from './chatModel';

export interface TurnViewProps {
  turn: Turn;
  runName: string;
  runDate: string;
  onOpen: (resource: ChatResource, runId: string | null) => void;
  onToggleLog: (id: number) => void;
}

export const TurnView = memo(function TurnView({ turn, runName, runDate, onOpen, onToggleLog }: TurnViewProps) {
  const streaming = turn.status === 'streaming';
  const display = renumber(turn.a ?? '', Array.isArray(turn.resources) ? turn.resources : []);
  const showThinking = streaming && turn.thinking && !turn.retrieving && !turn.a;
  const runId = turn.runId ?? null;
  const searches = (turn.lookupLog ?? []).filter((q) => q);
  const dated = (label: string) => (runDate ? `${label} · ${runDate}` : label);
  // A streamed answer is said once, when it is complete, not token by token.
  const status = useRef(turn.status);
  useEffect(() => {
    if (status.current === 'streaming' && turn.status === 'done' && display.answer) announce(`Answer: ${display.answer}`);
    status.current = turn.status;
  }, [turn.status]);
  return (
    <div class={`chatbot-turn chatbot-turn-${turn.status}`} data-turn-id={turn.id}>
      <div class="chatbot-question">{turn.q}</div>
      {turn.status === 'error' ? (
        <Said class="chatbot-error error">{turn.error}</Said>
      ) : (
        <div class="chatbot-answer">
          {turn.retrieving && (
            <span class="chatbot-status">
              <span class="chatbot-helper-caret" aria-hidden="true">
                ▌
              </span>
              Searching your data{turn.retrievingQuery ? ` for “${turn.retrievingQuery}”` : ''}…
            </span>
          )}
          {showThinking && (
            <span class="chatbot-status">
              <span class="chatbot-helper-caret" aria-hidden="true">
                ▌
              </span>
              Thinking…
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
                    aria-label={`[${p.ref}] ${listedLabel(p.resource)}`}
                    title={`Open ${dated(listedLabel(p.resource))}`}
                    onClick={() => onOpen(p.resource, runId)}
                  >
                    [{p.ref}]
                  </button>
                ),
              )}
              {streaming && !turn.retrieving && (
                <span class="chatbot-helper-caret" aria-hidden="true">
                  ▌
                </span>
              )}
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
                    <button
                      type="button"
                      class="chatbot-resource"
                      // Named by the words it shows, as a citation is: its name does not hang on
                      // its content being laid out when the reader asks for it.
                      aria-label={`[${r.index}] ${listedLabel(r)}${runDate ? ` ${runDate}` : ''}`}
                      onClick={() => onOpen(r, runId)}
                    >
                      <span class="chatbot-resource-n">[{r.index}]</span> {listedLabel(r)}
                      {runDate && ' '}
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
