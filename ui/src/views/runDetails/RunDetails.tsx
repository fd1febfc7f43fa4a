// Run details: how a run was configured and what each of its LLM calls did, with skip, copy and
// cache removal per call. The call table comes from `read_run_call_table` through StatsFeed.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Modal } from '../../components/Modal';
import { type Run } from '../../state/mainState';
import { elapsedMs, elapsedText } from '../../model/runDisplay';
import { cacheSummary, formatCount, formatDuration, perCallHeading, sortedStages, EMBEDDINGS_KEY, type LlmCall } from './callStats';
import { TableRowModel } from './callRows';
import { StatsFeed, type FeedState } from './statsFeed';
import { CallTable, type ScrollAnchor } from './CallTable';
import { FullPromptLogs } from './FullPromptLogs';
import { RunSummary } from './RunSummary';
import { StageTable } from './StageTable';

export interface RunDetailsProps {
  runId: string;
  run: Run | null;
  nowMs: number;
  onClose: () => void;
}

export const NO_CALLS_HINT =
  'No LLM calls have landed yet for this run — per-call detail will appear as the pipeline progresses.';

/** "Run details — #abcd — completed · 1m5s", or the live form with the elapsed time. */
export function runDetailsTitle(runId: string, run: Run | null, nowMs: number): string {
  if (!run) return `Run details — ${runId}`;
  const name = `#${run.short_id || run.run_id}`;
  if (run.status === 'running') return `Run details — ${name} — [RUNNING] · Elapsed: ${elapsedText(elapsedMs(run, nowMs)) ?? '—'}`;
  return `Run details — ${name} — ${run.status || '?'} · ${formatDuration(run.duration_ms)}`;
}

/** Notes where a clicked row stands in the modal before a toggle moves the rows around it. */
function recordAnchor(anchor: { current: ScrollAnchor | null }, rowKey: string, el: HTMLElement): void {
  const modal = el.closest<HTMLElement>('.run-details-modal');
  if (!modal) return;
  anchor.current = { rowKey, offset: el.getBoundingClientRect().top - modal.getBoundingClientRect().top };
}

function useFeed(runId: string, status: string | undefined): [StatsFeed, FeedState] {
  const feed = useMemo(() => new StatsFeed(runId), [runId]);
  const [state, setState] = useState(feed.state);
  const statusRef = useRef(status);
  statusRef.current = status;
  // The first read leaves as the view is laid out, before its first frame is painted: the
  // backend builds a big run's table meanwhile, rather than after that frame.
  useLayoutEffect(() => {
    const off = feed.subscribe(() => setState(feed.state));
    feed.start(statusRef.current);
    setState(feed.state);
    return () => {
      off();
      feed.stop();
    };
  }, [feed]);
  useEffect(() => feed.setStatus(status), [feed, status]);
  return [feed, state];
}

export function RunDetails({ runId, run, nowMs, onClose }: RunDetailsProps) {
  const [feed, state] = useFeed(runId, run?.status);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [openDetails, setOpenDetails] = useState<ReadonlySet<string>>(() => new Set());
  const modalRef = useRef<HTMLDivElement>(null);
  const anchor = useRef<ScrollAnchor | null>(null);

  const table = state.summary;
  // The slots are filled in place; their version says when rows may have changed.
  const rows = useMemo(
    () => new TableRowModel(state.store, { expanded, openDetails }),
    [state.store, state.slotsVersion, expanded, openDetails],
  );
  const stages = useMemo(() => sortedStages(table?.per_stage), [table]);
  const summary = useMemo(
    () => cacheSummary(run?.run_config as Record<string, unknown> | undefined, table?.per_stage),
    [run?.run_config, table],
  );
  const embeddingsOpen = expanded.has(EMBEDDINGS_KEY);
  useEffect(() => feed.setEmbeddingsOpen(embeddingsOpen), [feed, embeddingsOpen]);

  // Keeps the clicked row where it was on screen after a toggle re-laid the table out.
  useLayoutEffect(() => {
    const a = anchor.current;
    const modal = modalRef.current?.closest<HTMLElement>('.run-details-modal');
    if (!a || !modal) return;
    anchor.current = null;
    const row = modal.querySelector<HTMLElement>(`tr[data-row-key="${CSS.escape(a.rowKey)}"]`);
    if (!row) return;
    const now = row.getBoundingClientRect().top - modal.getBoundingClientRect().top;
    modal.scrollTop += now - a.offset;
  }, [rows]);

  // Stable handlers, so the memoised rows re-render only when their own call changes.
  const handlers = useMemo(() => {
    const flip = (key: string) => (s: ReadonlySet<string>) => {
      const next = new Set(s);
      if (!next.delete(key)) next.add(key);
      return next;
    };
    return {
      onToggleChain: (leafId: string, rowKey: string, el: HTMLElement) => {
        recordAnchor(anchor, rowKey, el);
        setExpanded(flip(leafId));
      },
      onToggleDetail: (callId: string, rowKey: string, el: HTMLElement) => {
        recordAnchor(anchor, rowKey, el);
        setOpenDetails(flip(callId));
      },
      onSkip: (callId: string) => feed.skip(callId),
      onBust: (call: LlmCall) => feed.bust(call),
      onView: (start: number, end: number) => feed.setView(start, end),
    };
  }, [feed]);

  let hint: string | null = null;
  if (state.loading) hint = 'Loading…';
  else if (state.loadError !== null) hint = `Failed to load stats: ${state.loadError}`;
  else if (table === null) hint = NO_CALLS_HINT;

  const title = runDetailsTitle(runId, run, nowMs);
  const calls = table?.calls ?? 0;
  const chains = table?.chains ?? 0;

  return (
    <Modal className="run-details-modal" label="Run details" onClose={onClose}>
      <div class="modal-header" ref={modalRef}>
        <h2>{title}</h2>
        <button type="button" class="modal-close" aria-label="Close" onClick={onClose}>
          <span aria-hidden="true">✕</span>
        </button>
      </div>
      {hint !== null && (
        <p
          class={`run-details-hint${state.loadError !== null && !state.loading ? ' error' : ''}`}
          role={state.loadError !== null && !state.loading ? 'alert' : 'status'}
          data-testid="run-details-hint"
        >
          {hint}
        </p>
      )}
      {run && <RunSummary run={run} />}
      {table !== null && (
        <>
          {summary.bypassed ? (
            <p class="cache-summary-line bypassed">
              Cache: bypassed (QUILLMERE_LLM_CACHE_BYPASS set or Settings cache toggle off)
            </p>
          ) : (
            <p class="cache-summary-line">
              Cache: <b>{formatCount(summary.cached)}</b> of <b>{formatCount(summary.total)}</b> calls served from
              cache
              {summary.pct !== null && (
                <>
                  {' ('}
                  <b>{summary.pct}%</b>
                  {' hit rate)'}
                </>
              )}
            </p>
          )}
          <section class="run-details-section">
            <h3>Per-stage summary</h3>
            {stages.length === 0 ? <p class="empty">No per-stage data.</p> : <StageTable stages={stages} />}
          </section>
          <section class="run-details-section">
            <h3>{perCallHeading(calls, chains)}</h3>
            {calls === 0 ? (
              <p class="empty">No calls recorded yet.</p>
            ) : (
              <CallTable
                runId={runId}
                marker={state.marker}
                rows={rows}
                embeddings={table.embeddings}
                embeddingsOpen={embeddingsOpen}
                pendingSkips={state.pendingSkips}
                overrides={state.inCacheOverrides}
                {...handlers}
              />
            )}
          </section>
          <FullPromptLogs runId={runId} marker={state.marker} entries={Array.isArray(table.full_io) ? table.full_io : []} />
        </>
      )}
      <div class="modal-actions">
        <button type="button" class="btn-primary" onClick={onClose}>
          Close
        </button>
      </div>
    </Modal>
  );
}
