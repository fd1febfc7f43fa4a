// The Development tab of Settings: timing traces, wire capture, release candidates and full
// prompt logging.

import { pipelineStages } from '../../model/providers';
import { type SettingsForm } from '../../model/settingsForm';

function devSwitch(label: string, aria: string, checked: boolean, set: (on: boolean) => void) {
  return (
    <label class="dev-tracing-row">
      <input type="checkbox" aria-label={aria} checked={checked} onChange={(e) => set(e.currentTarget.checked)} />
      {label}
    </label>
  );
}

export function DevTab({ form, patchForm }: { form: SettingsForm; patchForm: (p: Partial<SettingsForm>) => void }) {
  return (
    <>
      <section class="wizard-section dev-warning-section">
        <p class="dev-warning-banner">
          <b>Development settings.</b> These are not for typical use. Changing these settings may affect the app's performance, stability,
          and disk use.
        </p>
      </section>
      <section class="wizard-section">
        <h3>Timing traces</h3>
        <p class="field-hint">
          When on, the page, the backend and the pipeline engine write "[LAUNCH_TRACE] &lt;step&gt; t=… wall=…" markers into this launch's
          app.log, from the click to the new run row. Off by default. Merge the timelines with "grep '[LAUNCH_TRACE]' app.log | sort -k4".
        </p>
        {devSwitch('Emit timing traces to app.log', 'enable timing traces', form.devTracing, (devTracing) => patchForm({ devTracing }))}
      </section>
      <section class="wizard-section">
        <h3>Tinfoil wire-capture</h3>
        <p class="field-hint">
          When on, every Tinfoil chat-completion request and response is recorded byte for byte (bodies, headers including
          "tinfoil-enclave", TLS pin, bundle digest; Authorization redacted) next to the run, the conversation or this launch's session.
          Off by default; as sensitive as full prompt logging.
        </p>
        {devSwitch('Capture Tinfoil HTTP requests + responses', 'enable tinfoil wire-capture', form.wireCapture, (wireCapture) =>
          patchForm({ wireCapture }),
        )}
      </section>
      <section class="wizard-section">
        <h3>Include release candidates in updates</h3>
        <p class="field-hint">
          When ON, the updater offers release-candidate builds (tagged for testing) in addition to stable releases. Off by default — normal
          users only ever see stable. A later stable supersedes a release candidate automatically.
        </p>
        {devSwitch('Offer release-candidate builds', 'include release candidates in updates', form.releaseCandidates, (releaseCandidates) =>
          patchForm({ releaseCandidates }),
        )}
      </section>
      <section class="wizard-section">
        <h3>Full prompt + response logging</h3>
        <p class="field-hint">
          When ON, the runner stamps the FULL prompt and/or response text onto each per-call record (rendered in the Run Details modal under
          expandable sub-sections). Off by default. Disk impact is real — extract on long runs can produce 100MB+ of logged prompts per run.
          Disable when not actively debugging.
        </p>
        <table class="dev-full-prompt-table">
          <thead>
            <tr>
              <th>stage</th>
              <th class="numeric">log input</th>
              <th class="numeric">log output</th>
            </tr>
          </thead>
          <tbody>
            {pipelineStages.map((s) => {
              const flags = form.promptLogging[s.id] ?? { input: false, output: false };
              const flip = (k: 'input' | 'output') =>
                patchForm({ promptLogging: { ...form.promptLogging, [s.id]: { ...flags, [k]: !flags[k] } } });
              return (
                <tr key={s.id}>
                  {/* The row's header: a checkbox of the row is read with the stage it flips. */}
                  <th scope="row" class="dev-stage-cell">
                    {s.label}
                  </th>
                  <td class="numeric">
                    <input type="checkbox" aria-label={`log input for ${s.label}`} checked={flags.input} onChange={() => flip('input')} />
                  </td>
                  <td class="numeric">
                    <input type="checkbox" aria-label={`log output for ${s.label}`} checked={flags.output} onChange={() => flip('output')} />
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </section>
    </>
  );
}
