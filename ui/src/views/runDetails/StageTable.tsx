// The per-stage table of run details: calls, cache hits, outcome buckets and median timings.

import { bucketCount, bucketTooltip, formatCount, formatDuration, OUTCOME_BUCKETS, type StageStats } from './callStats';

export function StageTable({ stages }: { stages: [string, StageStats][] }) {
  return (
    <div class="run-details-stage-wrap" tabIndex={0} role="region" aria-label="Per-stage summary">
      <table class="run-details-stage-table">
        <thead>
          <tr>
            <th>stage</th>
            <th class="numeric">calls</th>
            <th class="numeric">cached</th>
            {OUTCOME_BUCKETS.map((b) => (
              <th key={b.key} class="numeric" aria-label={b.label} title={bucketTooltip(b)}>
                {b.label}
              </th>
            ))}
            <th class="numeric">p50 dur</th>
            <th class="numeric" aria-label="p50 ttft" title="p50 time-to-first-token across calls in this stage">
              p50 ttft
            </th>
          </tr>
        </thead>
        <tbody>
          {stages.map(([name, s]) => (
            <tr key={name} data-stage={name}>
              <td>{name}</td>
              <td class="numeric">{formatCount(s?.calls_total)}</td>
              <td class="numeric">{formatCount(typeof s?.calls_cached === 'number' ? s.calls_cached : 0)}</td>
              {OUTCOME_BUCKETS.map((b) => (
                <td key={b.key} class="numeric">
                  {formatCount(bucketCount(b, s?.outcomes))}
                </td>
              ))}
              <td class="numeric">{formatDuration(s?.duration_ms?.median)}</td>
              <td class="numeric">{formatDuration(s?.ttft_ms?.median)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
