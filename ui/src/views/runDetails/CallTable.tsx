// The per-call table of run details. A run may hold tens of thousands of calls, so only the rows
// in view (and a margin) are drawn; the others stand in as two spacer rows. Rows are memoised, so
// a re-read re-renders only the rows whose call changed.

import { memo } from 'preact/compat';
import { CopyButton } from '../../components/copy';
import { TracebackDetails } from '../../components/errors';
import { invoke } from '../../ipc';
import { modelDisplayLabel } from '../../model/providers';
import { useRowWindow } from '../runs/useRowWindow';
import {
  detailPairs,
  embeddingsSummary,
  formatCount,
  formatDuration,
  isQuiet,
  outcomeLabel,
  outcomeSlug,
  type ChainIndex,
  type LlmCall,
  type TableRow,
} from './callStats';
import { cacheStage } from './statsFeed';

export interface ScrollAnchor {
  rowKey: string;
  offset: number;
}

/** Height of a call row: fixed by the style sheet, so call rows need no measuring pass. */
export const CALL_ROW_PX = 29;
export const DETAIL_ROW_PX = 320;
const COLUMNS = 13;

export interface CallTableProps {
  rows: TableRow[];
  index: ChainIndex;
  embeddingsOpen: boolean;
  pendingSkips: ReadonlySet<string>;
  overrides: ReadonlyMap<string, boolean>;
  onToggleChain: (leafId: string, rowKey: string, el: HTMLElement) => void;
  onToggleDetail: (callId: string, rowKey: string, el: HTMLElement) => void;
  onSkip: (callId: string) => void;
  onBust: (call: LlmCall) => void;
}

const rowKey = (row: TableRow) => row.key;

function estimate(row: TableRow): number {
  return row.kind === 'detail' ? DETAIL_ROW_PX : CALL_ROW_PX;
}

export function CallTable(props: CallTableProps) {
  const { rows } = props;
  const { ref: wrapRef, win, readView } = useRowWindow<TableRow, HTMLDivElement>({
    rows,
    keyOf: rowKey,
    estimate,
    gap: 0,
    rowSelector: 'tbody > tr[data-row-key]',
    keyAttribute: 'rowKey',
    present: true,
  });

  return (
    <div class="run-details-table-wrap" ref={wrapRef} onScroll={readView} data-testid="run-details-calls">
      <table class="run-details-call-table">
        <thead>
          <tr>
            <th>call</th>
            <th>stage</th>
            <th>name</th>
            <th>model</th>
            <th>outcome</th>
            <th class="numeric">prompt</th>
            <th class="numeric" title="completion content tokens (= completion − reasoning)">
              payload
            </th>
            <th
              class="numeric"
              title="reasoning tokens (api / streamed / estimated). payload + reasoning = completion by construction"
            >
              reasoning
            </th>
            <th class="numeric" title="time between request-start and first-token-received (ms / s)">
              wait time
            </th>
            <th class="numeric">dur</th>
            <th>cache hit</th>
            <th>cache</th>
            <th>more</th>
          </tr>
        </thead>
        <tbody>
          {win.before > 0 && (
            <tr class="run-details-spacer" aria-hidden="true" style={{ height: `${win.before}px` }}>
              <td colSpan={COLUMNS} />
            </tr>
          )}
          {rows.slice(win.start, win.end).map((row, i) => {
            if (row.kind === 'group') {
              return <EmbeddingsRow key={row.key} rowKey={row.key} index={props.index} open={props.embeddingsOpen} onToggle={props.onToggleChain} />;
            }
            if (row.kind === 'detail') {
              return <DetailRow key={row.key} rowKey={row.key} call={row.call} tryNo={row.tryNo} chainLength={row.chainLength} />;
            }
            const id = row.call.call_id ?? '';
            const override = props.overrides.get(id);
            return (
              <CallRow
                key={row.key}
                row={row}
                skipped={props.pendingSkips.has(id)}
                override={override}
                detailOpen={rows[win.start + i + 1]?.kind === 'detail'}
                onToggleChain={props.onToggleChain}
                onToggleDetail={props.onToggleDetail}
                onSkip={props.onSkip}
                onBust={props.onBust}
              />
            );
          })}
          {win.after > 0 && (
            <tr class="run-details-spacer" aria-hidden="true" style={{ height: `${win.after}px` }}>
              <td colSpan={COLUMNS} />
            </tr>
          )}
        </tbody>
      </table>
    </div>
  );
}

function modelCell(call: LlmCall | null) {
  if (!call) return '—';
  const label = modelDisplayLabel(call.model, call.mode ?? undefined);
  return label || (typeof call.model === 'string' && call.model) || '—';
}

const EmbeddingsRow = memo(function EmbeddingsRow({
  rowKey,
  index,
  open,
  onToggle,
}: {
  rowKey: string;
  index: ChainIndex;
  open: boolean;
  onToggle: CallTableProps['onToggleChain'];
}) {
  const s = embeddingsSummary(index.embeddings);
  return (
    <tr
      class="run-details-call-row chain-leaf embeddings-parent-row"
      data-call-id={rowKey}
      data-row-key={rowKey}
      title={open ? 'Click to collapse embedding calls' : `Click to expand ${s.count} embedding calls`}
      onClick={(e) => onToggle(rowKey, rowKey, e.currentTarget)}
    >
      <td>
        {open ? '▾ ' : '▸ '}
        {`embeddings (${formatCount(s.count)})`}
      </td>
      <td>embeddings</td>
      <td>—</td>
      <td>{modelCell(s.model)}</td>
      <td>{`${formatCount(s.passed)} passed / ${formatCount(s.failed)} failed · ${formatCount(s.promptTokens)} tok`}</td>
      {Array.from({ length: 8 }, (_, i) => (
        <td key={i}>—</td>
      ))}
    </tr>
  );
});

interface CallRowProps {
  row: Extract<TableRow, { kind: 'call' }>;
  skipped: boolean;
  override: boolean | undefined;
  detailOpen: boolean;
  onToggleChain: CallTableProps['onToggleChain'];
  onToggleDetail: CallTableProps['onToggleDetail'];
  onSkip: (callId: string) => void;
  onBust: (call: LlmCall) => void;
}

function waitCell(call: LlmCall, outcome: string) {
  if (call.cached === true || outcome === 'aborted' || outcome === 'skipped') return '—';
  if (outcome === 'pending') {
    if (typeof call.ttft_ms === 'number') return formatDuration(call.ttft_ms);
    if (typeof call.duration_ms === 'number') {
      return (
        <span
          class="muted"
          title="Call is waiting — accumulating wait so far (request-start → now). Settles to the true wait once the first token arrives."
        >
          {formatDuration(call.duration_ms)}…
        </span>
      );
    }
    return '—';
  }
  return formatDuration(call.ttft_ms);
}

const CallRow = memo(function CallRow({ row, skipped, override, detailOpen, onToggleChain, onToggleDetail, onSkip, onBust }: CallRowProps) {
  const { call, first, open, chainLength, tryNo } = row;
  const id = call.call_id ?? '';
  const multi = chainLength > 1;
  const outcome = skipped ? 'skipped' : (call.outcome ?? '');
  const slug = outcomeSlug(outcome);
  const classes = ['run-details-call-row', `outcome-${slug}`];
  if (multi) classes.push(first ? 'chain-leaf' : 'chain-ancestor');
  if (override === false && call.cached === true) classes.push('cache-busted');
  const inCache = override ?? call.cached_now === true;
  const toggles = multi && first;
  return (
    <tr
      class={classes.join(' ')}
      data-call-id={id}
      data-row-key={row.key}
      title={toggles ? (open ? 'Click to collapse retry chain' : `Click to expand ${chainLength} attempts`) : undefined}
      onClick={toggles ? (e) => onToggleChain(row.leafId, row.key, e.currentTarget) : undefined}
    >
      <td>
        {first && !isQuiet(outcome) && (
          <span class="run-details-warn" title={`leaf outcome: ${outcomeLabel(outcome)}`}>
            ⚠
          </span>
        )}
        {toggles && (open ? '▾ ' : '▸ ')}
        {id}
        {multi && ` (try ${tryNo})`}
      </td>
      <td>{call.stage || '—'}</td>
      <td>{call.category || '—'}</td>
      <td>
        {modelCell(call)}
        {call.request_extras?.reasoning === true && (
          <span class="run-details-brain" title="reasoning enabled">
            {' '}
            🧠
          </span>
        )}
      </td>
      <td>
        <span class={`outcome-pill outcome-${slug}`}>{outcomeLabel(outcome)}</span>
        {outcome === 'pending' && (
          <RemoveButton
            label="Skip this call"
            title="Skip this call. Terminal — the call is given up on (no retry). The stage proceeds with whatever the missing call would have produced."
            onClick={() => onSkip(id)}
          />
        )}
      </td>
      <td class="numeric">{formatCount(call.prompt_tokens)}</td>
      <td class="numeric">{formatCount(call.content_tokens)}</td>
      <td class="numeric">{formatCount(call.reasoning_tokens)}</td>
      <td class="numeric">{waitCell(call, outcome)}</td>
      <td class="numeric">{formatDuration(call.duration_ms)}</td>
      <td
        class={`cache-hit-cell ${call.cached === true ? 'yes' : 'no'}`}
        title={
          call.cached === true
            ? 'This call was served from the prompt-hash cache during the run — no provider call was made.'
            : 'This call was a cache miss; the provider was hit.'
        }
      >
        {call.cached === true ? 'yes' : 'no'}
      </td>
      <td
        class={`in-cache-cell ${inCache ? 'yes' : 'no'}`}
        title={
          inCache
            ? 'The response is currently stored in the prompt-hash cache. The next matching call will be served from disk.'
            : "Nothing is stored under this call's cache key right now (never stored, or already busted/wiped)."
        }
        onClick={(e) => e.stopPropagation()}
      >
        {inCache && typeof call.cache_key === 'string' && call.cache_key !== '' ? (
          <>
            <CopyButton inline borderless label="Copy cache payload" testId={`cache-copy-${id}`} onClick={() => copyCacheEntry(call)} />
            <RemoveButton
              label="Remove from cache"
              title="Remove this call's response from the prompt-hash cache. The next run that would have hit this entry will fall through to the provider."
              onClick={() => onBust(call)}
            />
          </>
        ) : (
          '–'
        )}
      </td>
      <td>
        <button
          type="button"
          class="run-details-mini-btn"
          aria-label={detailOpen ? 'Collapse details' : 'Expand details'}
          aria-expanded={detailOpen}
          title={detailOpen ? 'Hide call details' : 'Show call details'}
          onClick={(e) => {
            e.stopPropagation();
            const tr = (e.currentTarget as HTMLElement).closest('tr');
            if (tr) onToggleDetail(id, row.key, tr);
          }}
        >
          …
        </button>
      </td>
    </tr>
  );
});

/** The small red "✕" of a row; its click does not reach the row. */
function RemoveButton({ label, title, onClick }: { label: string; title: string; onClick: () => void }) {
  return (
    <button
      type="button"
      class="run-details-mini-btn danger"
      aria-label={label}
      title={title}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      ✕
    </button>
  );
}

/** Copies a call's cached answer; the clipboard write starts at once when the clipboard allows it. */
export function copyCacheEntry(call: LlmCall): void {
  const pending = invoke<string | null>('read_llm_cache_entry', { stage: cacheStage(call), cacheKey: call.cache_key });
  const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
  if (clipboard && typeof clipboard.write === 'function' && typeof ClipboardItem !== 'undefined') {
    try {
      const blob = pending.then((text) => new Blob([text ?? ''], { type: 'text/plain' }));
      clipboard.write([new ClipboardItem({ 'text/plain': blob })]).catch((e: unknown) => console.error('clipboard.write cache entry:', e));
    } catch (e) {
      console.error('clipboard.write cache entry:', e);
    }
    return;
  }
  pending
    .then((text) => {
      if (!clipboard) throw new Error('no clipboard');
      return clipboard.writeText(text ?? '');
    })
    .catch((e: unknown) => console.error('read_llm_cache_entry / clipboard:', e));
}

function DetailRow({ rowKey, call, tryNo, chainLength }: { rowKey: string; call: LlmCall; tryNo: number; chainLength: number }) {
  const err = call.error && typeof call.error === 'object' ? call.error : null;
  return (
    <tr class="run-details-call-detail-row" data-row-key={rowKey}>
      <td colSpan={COLUMNS}>
        <dl class="run-details-detail-grid">
          {detailPairs(call, tryNo, chainLength).map(([label, value]) => (
            <div key={label} class="run-details-detail-pair">
              <dt>{label}</dt>
              <dd>{value === null ? '—' : <code>{value}</code>}</dd>
            </div>
          ))}
        </dl>
        {err ? (
          <div class="run-details-error">
            <h4>error</h4>
            {err.class && <code>{err.class}</code>}
            {err.message && <pre>{err.message}</pre>}
            <TracebackDetails trace={err.traceback ?? null} />
          </div>
        ) : (
          call.success === false &&
          call.llm_status && (
            <div class="run-details-error">
              <h4>error</h4>
              <code>{call.llm_status}</code>
              <p>kernel-classified failure — no exception raised</p>
            </div>
          )
        )}
      </td>
    </tr>
  );
}
