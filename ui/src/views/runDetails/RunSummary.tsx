// The run summary block of run details: stage-to-model routing and a few facts of the run row.

import { type Run } from '../../state/mainState';
import { STAGE_ORDER } from './callStats';

type Obj = Record<string, unknown>;

const obj = (v: unknown): Obj | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null);
const present = (v: unknown) => v !== undefined && v !== null && v !== '';
const text = (v: unknown) => (typeof v === 'string' ? v : String(v));

export function RunSummary({ run }: { run: Run }) {
  const config = obj(run.run_config);
  const stageModels = obj(config?.['stage_models']);
  const stageReasoning = obj(config?.['stage_reasoning']) ?? {};
  const temperature = typeof config?.['temperature'] === 'number' ? (config['temperature'] as number) : 0;

  const facts: { label: string; value: string; title?: string; note?: string }[] = [];
  if (config) {
    if (present(config['app_version'])) facts.push({ label: 'App version', value: text(config['app_version']) });
    if (present(config['pipeline_git_sha'])) {
      const sha = text(config['pipeline_git_sha']);
      facts.push({ label: 'Pipeline git', value: sha.slice(0, 8).toLowerCase(), title: sha });
    }
    if (present(config['sentiment'])) facts.push({ label: 'Sentiment', value: text(config['sentiment']) });
    if (typeof config['llm_cache_enabled'] === 'boolean') {
      facts.push({ label: 'LLM cache', value: config['llm_cache_enabled'] ? 'enabled' : 'bypass' });
    }
    if (typeof config['bundle_mode'] === 'boolean') {
      facts.push({ label: 'Bundle mode', value: config['bundle_mode'] ? 'yes (per-file narrators)' : 'no' });
    }
    const subject = obj(config['subject_resolution']);
    if (subject) {
      const canonical = present(subject['canonical_id']) ? text(subject['canonical_id']) : null;
      const source = present(subject['source']) ? text(subject['source']) : null;
      const shown = present(subject['display']) ? text(subject['display']) : (canonical ?? '?');
      facts.push({
        label: 'Subject',
        value: shown,
        note: `(${source ?? '?'})`,
        title: `canonical_id=${canonical ?? '?'}\nsource=${source ?? '?'}`,
      });
    }
  }

  let routing;
  if (stageModels) {
    routing = (
      <table class="run-details-routing">
        <thead>
          <tr>
            <th>Stage</th>
            <th>Model</th>
            <th>Reasoning</th>
            <th class="numeric">Temp</th>
          </tr>
        </thead>
        <tbody>
          {STAGE_ORDER.filter((s) => present(stageModels[s])).map((stage) => {
            const on = stageReasoning[stage] === true;
            return (
              <tr key={stage} class={on ? 'reasoning-on' : undefined}>
                <td>{stage}</td>
                <td>{text(stageModels[stage])}</td>
                <td>{on ? 'ON' : 'off'}</td>
                <td class="numeric">{temperature.toFixed(1)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    );
  } else if (present(run.provider) || present(run.model)) {
    routing = (
      <p class="run-details-older">
        No run_config recorded (older run). provider={present(run.provider) ? text(run.provider) : '?'} model=
        {present(run.model) ? text(run.model) : '?'}
      </p>
    );
  } else {
    routing = <p class="run-details-older">No run_config recorded (older run).</p>;
  }

  return (
    <section class="run-details-summary">
      {routing}
      {facts.length > 0 && (
        <dl class="run-details-facts">
          {facts.map((f) => (
            <div key={f.label} class="run-details-fact">
              <dt>{f.label}</dt>
              <dd title={f.title}>
                {f.value}
                {f.note && <span class="muted"> {f.note}</span>}
              </dd>
            </div>
          ))}
        </dl>
      )}
    </section>
  );
}
