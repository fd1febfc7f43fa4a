// The per-call table of run details, a keyboard grid: Tab reaches it, the arrow keys (and Home,
// End, Page Up, Page Down) move through its rows, Enter or Space opens a retry chain or the
// embeddings group, or else a call's detail; the arrows right and left open and close a chain.
// A run may hold tens of thousands of calls, so only the rows in view (and a margin) are drawn;
// the others stand in as two spacer rows, and rows not read yet are drawn empty until their
// range arrives. Rows are memoised, so a re-read re-renders only the rows whose call changed.

import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { CopyButton } from '../../components/copy';
import { TracebackDetails } from '../../components/errors';
import { invoke } from '../../ipc';
import { modelDisplayLabel } from '../../model/providers';
import { useRowWindow } from '../runs/useRowWindow';
import {
  detailPairs,
  EMBEDDINGS_KEY,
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

export interface ScrollAnchor {
  rowKey: string;
  offset: number;
}

/** Height of a call row: fixed by the style sheet, so call rows need no measuring pass. */
export const CALL_ROW_PX = 29;
export const DETAIL_ROW_PX = 320;
const COLUMNS = 13;
/** Rows one Page Up or Page Down moves. */
const PAGE_ROWS = 10;

export interface CallTableProps {
  runId: string;
  /** The statistics' marker: an open detail is read again when it changes. */
  marker: string | null;
  rows: TableRow[];
  embeddings: EmbeddingsGroup | null;
  embeddingsOpen: boolean;
  pendingSkips: ReadonlySet<string>;
  overrides: ReadonlyMap<string, boolean>;
  onToggleChain: (leafId: string, rowKey: string, el: HTMLElement) => void;
  onToggleDetail: (callId: string, rowKey: string, el: HTMLElement) => void;
  onSkip: (callId: string) => void;
  onBust: (call: LlmCall) => void;
  /** The slots of the rows drawn, [start, end). */
  onView: (start: number, end: number) => void;
}

const rowKey = (row: TableRow) => row.key;

function estimate(row: TableRow): number {
  return row.kind === 'detail' ? DETAIL_ROW_PX : CALL_ROW_PX;
}

/** Rows the arrow keys stop at: every row but a call's detail. */
const focusable = (row: TableRow | undefined) => row !== undefined && row.kind !== 'detail';

function detailFollows(rows: readonly TableRow[], i: number): boolean {
  return rows[i + 1]?.kind === 'detail';
}

export function CallTable(props: CallTableProps) {
  const { rows, onView } = props;
  const { ref: wrapRef, win, offsets, readView } = useRowWindow<TableRow, HTMLDivElement>({
    rows,
    keyOf: rowKey,
    estimate,
    gap: 0,
    rowSelector: 'tbody > tr[data-row-key]',
    keyAttribute: 'rowKey',
    present: true,
  });
  // The grid's one Tab stop: the active row (the first row until the user moves).
  const [activeKey, setActiveKey] = useState<string | null>(null);
  const focusWanted = useRef(false);
  let activeIndex = activeKey === null ? -1 : rows.findIndex((r) => r.key === activeKey);
  if (activeIndex < 0) activeIndex = rows.findIndex(focusable);
  const active = rows[activeIndex];

  const firstSlot = rows[win.start]?.slot ?? 0;
  const endSlot = win.end > win.start ? (rows[win.end - 1]?.slot ?? 0) + 1 : firstSlot;
  useEffect(() => onView(firstSlot, endSlot), [firstSlot, endSlot, onView]);

  // Moves focus to the active row once it is drawn.
  useLayoutEffect(() => {
    if (!focusWanted.current || !active) return;
    const tr = wrapRef.current?.querySelector<HTMLElement>(`tr[data-row-key="${CSS.escape(active.key)}"]`);
    if (!tr) return;
    focusWanted.current = false;
    tr.focus({ preventScroll: true });
  });

  const moveTo = (from: number, index: number) => {
    const n = rows.length;
    let i = Math.max(0, Math.min(n - 1, index));
    const step = index >= from ? 1 : -1;
    while (i >= 0 && i < n && !focusable(rows[i])) i += step;
    if (i < 0 || i >= n) return;
    const wrap = wrapRef.current;
    const head = wrap?.querySelector('thead')?.getBoundingClientRect().height ?? 0;
    if (wrap) {
      const top = offsets[i]!;
      const bottom = offsets[i + 1]!;
      if (top < wrap.scrollTop) wrap.scrollTop = top;
      else if (bottom + head > wrap.scrollTop + wrap.clientHeight) wrap.scrollTop = bottom + head - wrap.clientHeight;
      readView();
    }
    focusWanted.current = true;
    setActiveKey(rows[i]!.key);
  };

  const toggle = (row: TableRow, el: HTMLElement, what: 'any' | 'open' | 'close') => {
    if (row.kind === 'group') {
      if (what === 'any' || (what === 'open') !== props.embeddingsOpen) props.onToggleChain(EMBEDDINGS_KEY, row.key, el);
      return;
    }
    if (row.kind !== 'call') return;
    if (row.first && row.chainLength > 1) {
      if (what === 'any' || (what === 'open') !== row.open) props.onToggleChain(row.leafId, row.key, el);
      return;
    }
    if (what === 'any') props.onToggleDetail(row.call.call_id ?? '', row.key, el);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const target = e.target as HTMLElement;
    // Keys typed on a button inside a row belong to the button.
    if (target.tagName !== 'TR') return;
    const at = rows.findIndex((r) => r.key === target.dataset['rowKey']);
    const row = rows[at];
    if (!row) return;
    const keys: Record<string, () => void> = {
      ArrowDown: () => moveTo(at, at + 1),
      ArrowUp: () => moveTo(at, at - 1),
      Home: () => moveTo(at, 0),
      End: () => moveTo(at, rows.length - 1),
      PageDown: () => moveTo(at, at + PAGE_ROWS),
      PageUp: () => moveTo(at, at - PAGE_ROWS),
      Enter: () => toggle(row, target, 'any'),
      ' ': () => toggle(row, target, 'any'),
      ArrowRight: () => toggle(row, target, 'open'),
      ArrowLeft: () => toggle(row, target, 'close'),
    };
    const act = keys[e.key];
    if (!act) return;
    e.preventDefault();
    focusWanted.current = true;
    setActiveKey(row.key);
    act();
  };

  const rowProps = (row: TableRow, i: number) => ({
    tabIndex: row === active ? 0 : -1,
    'aria-rowindex': i + 2,
    'aria-selected': row === active,
    onFocus: () => {
      if (row.key !== activeKey) setActiveKey(row.key);
    },
  });

  return (
    <div class="run-details-table-wrap" ref={wrapRef} onScroll={readView} data-testid="run-details-calls">
      <table class="run-details-call-table" role="treegrid" aria-label="LLM calls" aria-rowcount={rows.length + 1} onKeyDown={onKeyDown}>
        <thead>
          <tr role="row" aria-rowindex={1}>
            <th role="columnheader">call</th>
            <th role="columnheader">stage</th>
            <th role="columnheader">name</th>
            <th role="columnheader">model</th>
            <th role="columnheader">outcome</th>
            <th role="columnheader" class="numeric">
              prompt
            </th>
            <th role="columnheader" class="numeric" title="completion content tokens (= completion − reasoning)">
              payload
            </th>
            <th
              role="columnheader"
              class="numeric"
              title="reasoning tokens (api / streamed / estimated). payload + reasoning = completion by construction"
            >
              reasoning
            </th>
            <th role="columnheader" class="numeric" title="time between request-start and first-token-received (ms / s)">
              wait time
            </th>
            <th role="columnheader" class="numeric">
              dur
            </th>
            <th role="columnheader">cache hit</th>
            <th role="columnheader">cache</th>
            <th role="columnheader">more</th>
          </tr>
        </thead>
        <tbody>
          {win.before > 0 && (
            <tr class="run-details-spacer" aria-hidden="true" style={{ height: `${win.before}px` }}>
              <td colSpan={COLUMNS} />
            </tr>
          )}
          {rows.slice(win.start, win.end).map((row, k) => {
            const i = win.start + k;
            if (row.kind === 'placeholder') {
              return (
                <tr key={row.key} class="run-details-placeholder-row" data-row-key={row.key} aria-busy="true" {...rowProps(row, i)}>
                  <td role="gridcell" colSpan={COLUMNS} />
                </tr>
              );
            }
            if (row.kind === 'group') {
              return (
                <EmbeddingsRow
                  key={row.key}
                  rowKey={row.key}
                  group={props.embeddings}
                  open={props.embeddingsOpen}
                  onToggle={props.onToggleChain}
                  grid={rowProps(row, i)}
                />
              );
            }
            if (row.kind === 'detail') {
              return (
                <DetailRow
                  key={row.key}
                  rowKey={row.key}
                  runId={props.runId}
                  marker={props.marker}
                  call={row.call}
                  tryNo={row.tryNo}
                  chainLength={row.chainLength}
                  rowIndex={i + 2}
                />
              );
            }
            const id = row.call.call_id ?? '';
            const override = props.overrides.get(id);
            return (
              <CallRow
                key={row.key}
                row={row}
                skipped={props.pendingSkips.has(id)}
                override={override}
                detailOpen={detailFollows(rows, i)}
                active={row === active}
                rowIndex={i + 2}
                onActivate={setActiveKey}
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

function EmbeddingsRow({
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
      aria-expanded={open}
      {...grid}
      title={open ? 'Click to collapse embedding calls' : `Click to expand ${count} embedding calls`}
      onClick={(e) => onToggle(rowKey, rowKey, e.currentTarget)}
    >
      <td role="gridcell">
        {open ? '▾ ' : '▸ '}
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

const CallRow = memo(function CallRow({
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
      onFocus={() => {
        if (!active) onActivate(row.key);
      }}
      title={toggles ? (open ? 'Click to collapse retry chain' : `Click to expand ${chainLength} attempts`) : undefined}
      onClick={toggles ? (e) => onToggleChain(row.leafId, row.key, e.currentTarget) : undefined}
    >
      <td role="gridcell">
        {first && !isQuiet(outcome) && (
          <span class="run-details-warn" title={`leaf outcome: ${outcomeLabel(outcome)}`}>
            ⚠
          </span>
        )}
        {toggles && (open ? '▾ ' : '▸ ')}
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
            🧠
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

function DetailRow({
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
