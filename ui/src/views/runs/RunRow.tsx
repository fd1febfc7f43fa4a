// One row of the runs pane: what the run is, where it stands, what went wrong, and its actions.

import { memo } from 'preact/compat';
import { ownRunRow } from '../../components/focusSuccessor';
import { formatDateTime, plural } from '../../model/format';
import { stageLabel, statusLabel } from '../../model/labels';
import { RUN_MODES } from '../../model/modes';
import { providerDisplayName } from '../../model/providers';
import {
  countText,
  elapsedMs,
  elapsedText,
  errorReason,
  etaText,
  inputsLabel,
  isActiveStatus,
  progressNumbers,
  reasoningStagesOn,
  runPercent,
  unreadableReason,
  warningSum,
  type Run,
} from '../../model/runDisplay';
import { readableError } from '../../model/errorWords';
import { type ClickModifiers } from '../../state/mainState';

export interface RunRowProps {
  run: Run;
  alias: string | undefined;
  selected: boolean;
  current: boolean;
  isPausing: boolean;
  isResuming: boolean;
  /** The clock; only read for a running run without a duration. */
  nowMs: number;
  reducedMotion: boolean;
  onSelect: (run: Run, mods: ClickModifiers) => void;
  onPause: (runId: string) => void;
  onResume: (runId: string) => void;
  onCancel: (runId: string) => void;
  /** 0 for the row the Tab key reaches (the list's active row), else -1. */
  tabIndex: 0 | -1;
  /** The row's place in the whole list, from 1 (the list draws only some rows). */
  position: number;
  onFocusRow: (runId: string) => void;
}

function modeLabel(mode: string): string {
  return RUN_MODES.find((m) => m.key === mode)?.label ?? mode;
}

/**
 * The row of a run whose own files could not be read: it says the run is there and why it cannot be
 * shown, and offers nothing that needs the run's data.
 */
function UnreadableRunRow({ p, why }: { p: RunRowProps; why: string }) {
  const { run } = p;
  const name = run.short_id ? `#${run.short_id}` : run.run_id;
  return (
    <li
      class="run-row status-unreadable"
      data-run-id={run.run_id}
      role="row"
      aria-selected={false}
      aria-disabled="true"
      aria-rowindex={p.position}
      aria-label={`${name}, could not be read: ${why}`}
      tabIndex={p.tabIndex}
      onFocus={(e) => {
        if (e.target === e.currentTarget) p.onFocusRow(run.run_id);
      }}
    >
      <div class="run-cell" role="gridcell">
        <div class="run-header">
          <div class="run-id-line">
            <span class="run-title" title={run.run_id}>
              {name}
            </span>
          </div>
        </div>
        <div class="run-error" title={why}>
          Could not be read: {why}
        </div>
      </div>
    </li>
  );
}

function RunRowView(p: RunRowProps) {
  const { run } = p;
  const why = unreadableReason(run);
  if (why !== null) return <UnreadableRunRow p={p} why={why} />;
  const status = run.status ?? 'unknown';
  const mode = run.mode ?? 'local';
  const active = isActiveStatus(run.status);
  const elapsed = elapsedText(elapsedMs(run, p.nowMs));
  const classes = ['run-row', `status-${status}`, `mode-${mode}`];
  if (p.selected) classes.push('selected');
  if (p.current) classes.push('current');
  const badge = p.isPausing ? 'Pausing…' : p.isResuming ? 'Resuming…' : statusLabel(run.status);
  const badgeState = p.isPausing ? 'pausing' : p.isResuming ? 'resuming' : status;
  const inputs = Array.isArray(run.inputs) ? run.inputs : [];
  const warnings = warningSum(run);
  const reasoning = reasoningStagesOn(run);
  const hasEngine = Boolean(run.provider || run.model || run.mode);
  const outstanding = p.isPausing || p.isResuming;
  return (
    <li
      class={classes.join(' ')}
      data-run-id={run.run_id}
      role="row"
      aria-selected={p.selected}
      aria-current={p.current ? 'true' : undefined}
      aria-rowindex={p.position}
      aria-label={[formatDateTime(run.created_at), run.short_id ? `#${run.short_id}` : '', p.alias || inputsLabel(inputs), badge]
        .filter(Boolean)
        .join(', ')}
      tabIndex={p.tabIndex}
      onFocus={(e) => {
        if (e.target === e.currentTarget) p.onFocusRow(run.run_id);
      }}
      onClick={(e) => p.onSelect(run, { shift: e.shiftKey, toggle: e.metaKey || e.ctrlKey })}
    >
      {/* One cell: the run and its actions. A row's buttons are in the Tab order only while
          it is the list's active row. */}
      <div class="run-cell" role="gridcell">
        <div class="run-header">
          <div class="run-id-line">
            <span class="run-date">{formatDateTime(run.created_at)}</span>
            {run.short_id && (
              <span class="run-short-id" title="Run ID — quote these 4 letters to find this run in logs / vault">
                #{run.short_id}
              </span>
            )}
            <span class="run-title" title={inputs.join('\n')}>
              {p.alias || inputsLabel(inputs)}
            </span>
          </div>
        </div>
        <div class="run-meta">
          <span class={`status-badge status-${badgeState} mode-${mode}`}>{badge}</span>
          <span class="run-dur">{elapsed ?? '—'}</span>
          <span
            class="run-count"
            title="files — calls in flight (running) or productive leaves (done); +N retries surfaces the retry storm"
          >
            {countText(run)}
          </span>
        </div>
        {hasEngine && (
          <div class="run-meta run-engine-row">
            <span
              class="run-engine"
              title={`mode=${run.mode ?? '?'}\nprovider=${run.provider ?? '?'}\nmodel=${run.model ?? '?'}`}
            >
              {modeLabel(run.mode ?? '')}
              {run.provider ? ` (${providerDisplayName(run.provider)}${run.mode === 'tee' ? ' TEE' : ''})` : ''}
            </span>
            {reasoning.length > 0 && (
              <span class="run-reasoning-badge" title={`Reasoning enabled on: ${reasoning.join(', ')}`}>
                <span aria-hidden="true">🧠</span>
                <span class="sr-only">{`Reasoning enabled on: ${reasoning.join(', ')}`}</span>
              </span>
            )}
          </div>
        )}
        {active && <RunProgressBlock run={run} status={status} mode={mode} elapsed={elapsed} reducedMotion={p.reducedMotion} />}
        {run.error && (
          <div
            class={run.status === 'cancelled' || run.status === 'paused' ? 'run-note' : 'run-error'}
            title={readableError(run.error)}
          >
            {errorReason(run.error)}
          </div>
        )}
        {warnings > 0 && (
          <div
            class="run-warning"
            title={`${warnings} LLM call(s) flagged. The run's details show each call.`}
          >
            <span aria-hidden="true">⚠ </span>
            {plural(warnings, 'call')} flagged — results may be incomplete
          </div>
        )}
        {active && (
          <div class="run-actions" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
            {!outstanding && run.status === 'running' && (
              <button type="button" class="icon-btn" title="Pause" aria-label="Pause" tabIndex={p.tabIndex} data-focus-successor={ownRunRow(run.run_id)} onClick={() => p.onPause(run.run_id)}>
                <span aria-hidden="true">⏸</span>
              </button>
            )}
            {!outstanding && run.status === 'paused' && (
              <button type="button" class="icon-btn" title="Resume" aria-label="Resume" tabIndex={p.tabIndex} data-focus-successor={ownRunRow(run.run_id)} onClick={() => p.onResume(run.run_id)}>
                <span aria-hidden="true">▶</span>
              </button>
            )}
            <button type="button" class="icon-btn" title="Cancel" aria-label="Cancel" tabIndex={p.tabIndex} data-focus-successor={ownRunRow(run.run_id)} onClick={() => p.onCancel(run.run_id)}>
              <span aria-hidden="true">✕</span>
            </button>
          </div>
        )}
      </div>
    </li>
  );
}

function RunProgressBlock({
  run,
  status,
  mode,
  elapsed,
  reducedMotion,
}: {
  run: Run;
  status: string;
  mode: string;
  elapsed: string | null;
  reducedMotion: boolean;
}) {
  const pct = runPercent(run);
  const { total, done, retries } = progressNumbers(run);
  const eta = etaText(run.progress?.eta_seconds);
  const stage = run.progress?.stage;
  const fill = ['progress-fill', `progress-fill-${status}`, `mode-${mode}`];
  if (status === 'running' && !reducedMotion) fill.push('is-running');
  let counts = `${pct}% completed`;
  if (total > 0) counts += ` (${done} / ${total} estimated calls${retries > 0 ? `, +${retries} retries` : ''})`;
  const countsTitle =
    retries > 0
      ? `${plural(retries, 'retry call', 'retry calls')} not counted toward leaves (load backoff, halve cascade intermediates, sample iterations, reasoning-off retries). The X / Y count is productive leaves on both sides.`
      : undefined;
  const time = [elapsed ? `Elapsed ${elapsed}` : null, eta ? `(${eta})` : null].filter(Boolean).join(' ');
  return (
    <div class="run-progress">
      <div class="progress-stage">{typeof stage === 'string' ? stageLabel(stage) : ''}</div>
      <div
        class="progress-track"
        role="progressbar"
        aria-label="Run progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct}
        aria-valuetext={typeof stage === 'string' && stage ? `${counts}, ${stageLabel(stage)}` : counts}
      >
        <div class={fill.join(' ')} style={{ width: `${pct}%` }} />
      </div>
      <div class="progress-detail">
        <span class="progress-counts" title={countsTitle}>
          {counts}
        </span>
        <span class="progress-elapsed">{time}</span>
      </div>
    </div>
  );
}

/** Re-renders only when one of its inputs changed: a progress tick repaints the rows it touched. */
export const RunRow = memo(RunRowView, (a, b) => {
  for (const k of Object.keys(a) as (keyof RunRowProps)[]) {
    if (k === 'nowMs') continue;
    if (a[k] !== b[k]) return false;
  }
  // The clock matters only to a running run whose elapsed time is counted from its start.
  const clockBound = b.run.status === 'running' && typeof b.run.duration_ms !== 'number';
  return !clockBound || a.nowMs === b.nowMs;
});
