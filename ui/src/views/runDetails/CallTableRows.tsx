// The rows of the per-call table: the embeddings group, a call (a retry chain's leaf or one of
// its ancestors) and a call's detail. Memoised, so a re-read re-renders only what changed.

import { memo } from 'preact/compat';
import { CopyButton } from '../../components/copy';
import { TracebackDetails } from '../../components/errors';
import { invoke } from '../../ipc';
import { modelDisplayLabel } from '../../model/providers';
import {
  detailPairs,
  EMBEDDINGS_STAGE,
  formatCount,
  formatDuration,
  isQuiet,
  outcomeLabel,
  outcomeSlug,
  type EmbeddingsGroup,
  type LlmCall,
  type TableRow,
} from './callStats';
import { useCallDetail } from './callDetail';
import { cacheStage } from './statsFeed';
import type { CallTableProps } from './callTableProps';
import { COLUMNS } from './callTableLayout';
import { rowName } from './rowName';

function modelCell(call: Pick<LlmCall, 'model' | 'mode'> | null) {
  if (!call) return '—';
  const label = modelDisplayLabel(call.model, call.mode ?? undefined);
  return label || (typeof call.model === 'string' && call.model) || '—';
}

/** What a row needs to take part in the grid: its Tab stop, position, selection and focus. */
interface GridRowProps {
  tabIndex: number;
  'aria-rowindex': number;
  'aria-selected': boolean;
  onFocus: () => void;
}

export function EmbeddingsRow({
  rowKey,
  group,
  open,
  onToggle,
  grid,
}: {
  rowKey: string;
  group: EmbeddingsGroup | null;
  open: boolean;
  onToggle: CallTableProps['onToggleChain'];
  grid: GridRowProps;
}) {
  const count = group?.count ?? 0;
  return (
    <tr
      class="run-details-call-row chain-leaf embeddings-parent-row"
      data-call-id={rowKey}
      data-row-key={rowKey}
      role="row"
      aria-label={rowName([
        `embeddings (${formatCount(count)})`,
        modelCell(group),
        `${formatCount(group?.passed ?? 0)} passed, ${formatCount(group?.failed ?? 0)} failed`,
      ])}
      aria-expanded={open}
      aria-level={1}
      {...grid}
      onClick={(e) => onToggle(rowKey, rowKey, e.currentTarget)}
    >
      <td role="gridcell">
        <span
          class="run-details-twirl"
          aria-hidden="true"
          title={open ? 'Collapse embedding calls (click, Left or Space)' : `Expand ${count} embedding calls (click, Right or Space)`}
        >
          {open ? '▾ ' : '▸ '}
        </span>
        {`embeddings (${formatCount(count)})`}
      </td>
      <td role="gridcell">embeddings</td>
      <td role="gridcell">—</td>
      <td role="gridcell">{modelCell(group)}</td>
      <td role="gridcell">{`${formatCount(group?.passed ?? 0)} passed / ${formatCount(group?.failed ?? 0)} failed · ${formatCount(group?.prompt_tokens ?? 0)} tok`}</td>
      {Array.from({ length: 8 }, (_, i) => (
        <td role="gridcell" key={i}>
          —
        </td>
      ))}
    </tr>
  );
}

/**
 * A call row's place in the tree grid: an embedding call (shown under the open group row) is the
 * group's child, one level down; a retry chain's ancestor is one level below its leaf.
 */
export function callLevel(call: Pick<LlmCall, 'stage'>, ancestor: boolean): number {
  return (call.stage === EMBEDDINGS_STAGE ? 2 : 1) + (ancestor ? 1 : 0);
}

interface CallRowProps {
  row: Extract<TableRow, { kind: 'call' }>;
  skipped: boolean;
  override: boolean | undefined;
  detailOpen: boolean;
  /** Whether the row is the grid's Tab stop; its buttons are reachable by Tab only then. */
  active: boolean;
  rowIndex: number;
  onActivate: (key: string) => void;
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

export const CallRow = memo(function CallRow({
  row,
  skipped,
  override,
  detailOpen,
  active,
  rowIndex,
  onActivate,
  onToggleChain,
  onToggleDetail,
  onSkip,
  onBust,
}: CallRowProps) {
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
  const tab = active ? 0 : -1;
  return (
    <tr
      class={classes.join(' ')}
      data-call-id={id}
      data-row-key={row.key}
      role="row"
      tabIndex={tab}
      aria-rowindex={rowIndex}
      aria-selected={active}
      aria-expanded={toggles ? open : detailOpen}
      aria-level={callLevel(call, multi && !first)}
      aria-label={rowName([multi ? `${id} (try ${tryNo})` : id, call.stage, call.category, modelCell(call), outcomeLabel(outcome)])}
      onFocus={() => {
        if (!active) onActivate(row.key);
      }}
      onClick={toggles ? (e) => onToggleChain(row.leafId, row.key, e.currentTarget) : undefined}
    >
      <td role="gridcell">
        {first && !isQuiet(outcome) && (
          <span class="run-details-warn" title={`leaf outcome: ${outcomeLabel(outcome)}`} aria-hidden="true">
            ⚠
          </span>
        )}
        {toggles && (
          <span
            class="run-details-twirl"
            aria-hidden="true"
            title={open ? 'Collapse retry chain (click, Left or Space)' : `Expand ${chainLength} attempts (click, Right or Space)`}
          >
            {open ? '▾ ' : '▸ '}
          </span>
        )}
        {id}
        {multi && ` (try ${tryNo})`}
      </td>
      <td role="gridcell">{call.stage || '—'}</td>
      <td role="gridcell">{call.category || '—'}</td>
      <td role="gridcell">
        {modelCell(call)}
        {call.request_extras?.reasoning === true && (
          <span class="run-details-brain" title="reasoning enabled">
            {' '}
            <span aria-hidden="true">🧠</span>
            <span class="sr-only">reasoning enabled</span>
          </span>
        )}
      </td>
      <td role="gridcell">
        <span class={`outcome-pill outcome-${slug}`}>{outcomeLabel(outcome)}</span>
        {outcome === 'pending' && (
          <RemoveButton
            label="Skip this call"
            tabIndex={tab}
            title="Skip this call. Terminal — the call is given up on (no retry). The stage proceeds with whatever the missing call would have produced."
            onClick={() => onSkip(id)}
          />
        )}
      </td>
      <td role="gridcell" class="numeric">{formatCount(call.prompt_tokens)}</td>
      <td role="gridcell" class="numeric">{formatCount(call.content_tokens)}</td>
      <td role="gridcell" class="numeric">{formatCount(call.reasoning_tokens)}</td>
      <td role="gridcell" class="numeric">{waitCell(call, outcome)}</td>
      <td role="gridcell" class="numeric">{formatDuration(call.duration_ms)}</td>
      <td
        role="gridcell"
        class={`cache-hit-cell ${call.cached === true ? 'yes' : 'no'}`}
        aria-label={call.cached === true ? 'yes' : 'no'}
        title={
          call.cached === true
            ? 'This call was served from the prompt-hash cache during the run — no provider call was made.'
            : 'This call was a cache miss; the provider was hit.'
        }
      >
        {call.cached === true ? 'yes' : 'no'}
      </td>
      <td
        role="gridcell"
        class={`in-cache-cell ${inCache ? 'yes' : 'no'}`}
        aria-label={inCache ? 'stored' : 'not stored'}
        title={
          inCache
            ? 'The response is currently stored in the prompt-hash cache. The next matching call will be served from disk.'
            : "Nothing is stored under this call's cache key right now (never stored, or already busted/wiped)."
        }
        onClick={(e) => e.stopPropagation()}
      >
        {inCache && typeof call.cache_key === 'string' && call.cache_key !== '' ? (
          <>
            <CopyButton inline borderless label="Copy cache payload" testId={`cache-copy-${id}`} tabIndex={tab} onClick={() => copyCacheEntry(call)} />
            <RemoveButton
              label="Remove from cache"
              tabIndex={tab}
              title="Remove this call's response from the prompt-hash cache. The next run that would have hit this entry will fall through to the provider."
              onClick={() => onBust(call)}
            />
          </>
        ) : (
          '–'
        )}
      </td>
      <td role="gridcell">
        <button
          type="button"
          class="run-details-mini-btn"
          tabIndex={tab}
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
function RemoveButton({ label, title, tabIndex, onClick }: { label: string; title: string; tabIndex: number; onClick: () => void }) {
  return (
    <button
      type="button"
      class="run-details-mini-btn danger"
      tabIndex={tabIndex}
      aria-label={label}
      title={title}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      <span aria-hidden="true">✕</span>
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

export function DetailRow({
  rowKey,
  runId,
  marker,
  call: row,
  tryNo,
  chainLength,
  rowIndex,
}: {
  rowKey: string;
  runId: string;
  marker: string | null;
  call: LlmCall;
  tryNo: number;
  chainLength: number;
  rowIndex: number;
}) {
  const detail = useCallDetail(runId, row.call_id ?? null, marker);
  const call = detail.call;
  const err = call?.error && typeof call.error === 'object' ? call.error : null;
  return (
    <tr class="run-details-call-detail-row" data-row-key={rowKey} role="row" aria-rowindex={rowIndex}>
      <td role="gridcell" colSpan={COLUMNS}>
        {call === null ? (
          <p class="muted">{detail.error !== null ? `Failed to load the call: ${detail.error}` : 'Loading…'}</p>
        ) : (
          <>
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
          </>
        )}
      </td>
    </tr>
  );
}
