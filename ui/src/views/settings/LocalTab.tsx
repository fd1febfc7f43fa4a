// The Local tab of Settings: local processing on or off, the inference engine, the local model or
// the Ollama check, and removing all data.

import { Said, useBecame } from '../../components/announce';
import { dialog, invoke } from '../../ipc';
import { BadgedHeading, StatusBadge } from '../../components/errors';
import { OllamaCheck } from '../../components/OllamaCheck';
import { type ConfigMap } from '../../model/configKeys';
import { formatBytes } from '../../model/format';
import { mlxModelName } from '../../model/providers';
import { type SettingsForm } from '../../model/settingsForm';
import { shownError, shownProgress, type LocalModelController, type LocalModelState } from '../../state/localModelController';
import { errorText } from '../../model/errorWords';
import { EnableRadios } from './settingsShared';

export interface LocalTabProps {
  form: SettingsForm;
  patchForm: (p: Partial<SettingsForm>) => void;
  setStored: (update: (s: ConfigMap | null) => ConfigMap | null) => void;
  local: LocalModelController;
  localState: LocalModelState;
  localSatisfied: boolean;
  setError: (text: string | null) => void;
}

export function LocalTab({ form, patchForm, setStored, local, localState, localSatisfied, setError }: LocalTabProps) {
  const pickBackend = (backend: string) => {
    patchForm({ backend });
    local.resetVerify();
    invoke('update_config', { patch: { local_backend: backend } }).then(
      () => setStored((s) => ({ ...(s ?? {}), local_backend: backend })),
      () => {},
    );
  };

  const removeAll = async () => {
    const ok = await dialog.confirm(
      "Remove ALL Quillmere data? This wipes ~/.quillmere/ — downloaded models, every run's logs and outputs, the LLM cache, and your settings. This cannot be undone.",
      { title: 'Remove all data?', kind: 'warning', okLabel: 'Remove All Data', destructive: true },
    );
    if (!ok) return;
    try {
      await invoke('reset_quillmere');
      await local.refresh();
    } catch (e) {
      setError(`Remove all data failed: ${errorText(e)}`);
    }
  };

  const stat = localState.stat;
  // A download or a check that ends while Settings is open is said; what was ready before is shown.
  const modelArrived = useBecame(!localState.busy);
  const ollamaArrived = useBecame(localState.verifyStatus === 'done');
  const sizeSuffix = stat && stat.size_bytes > 0 ? ` (${formatBytes(stat.size_bytes)})` : '';
  return (
    <>
      <section class={`wizard-section${!form.localEnabled ? ' skipped' : localSatisfied ? ' done' : ''}`}>
        <BadgedHeading
          badge={<StatusBadge done={form.localEnabled && localSatisfied} label="ready" pendingLabel={form.localEnabled ? 'pending' : 'disabled'} />}
        >
          Local processing
        </BadgedHeading>
        <p class="field-hint">
          Run the pipeline entirely on your machine — nothing leaves the device. Disable to hide the Local runtime mode in the top-bar;
          downloaded models are left intact.
        </p>
        <EnableRadios
          enabled={form.localEnabled}
          set={(on) => {
            patchForm({ localEnabled: on });
            local.resetVerify();
          }}
          name="local"
          label="Local processing"
        />
      </section>
      {form.localEnabled && (
        <>
          <section class="wizard-section">
            <h3>Inference engine</h3>
            <p class="field-hint">
              MLX is bundled with the app — no external install, no daemon. Ollama is opt-in for users who already run it; Quillmere won't
              install or configure it for you.
            </p>
            <div class="obsidian-options">
              {(['mlx', 'ollama'] as const).map((b) => (
                <label key={b} class={`obs-option${form.backend === b ? ' active' : ''}`}>
                  <input type="radio" name="backend" checked={form.backend === b} onChange={() => pickBackend(b)} />
                  {b === 'mlx' ? 'MLX — bundled, recommended' : 'Ollama — only if you already run it'}
                </label>
              ))}
            </div>
          </section>
          {form.backend === 'mlx' ? (
            <section class="wizard-section">
              <h3>Local model</h3>
              <p class="field-hint">
                {mlxModelName} — the Qwen3.5 9B model, downloaded once to ~/.quillmere/models/. Multi-GB; downloads in a few minutes. Nothing is
                downloaded until you click below.
              </p>
              {stat?.downloaded ? (
                <div class="row gap">
                  <Said kind="status" quiet={!modelArrived} class="verify-status verify-ok">
<span aria-hidden="true">✓ </span>Downloaded{sizeSuffix}</Said>
                  <button class="btn-secondary" disabled={localState.busy} onClick={() => void local.download()}>
                    {localState.busy ? 'Downloading…' : 'Re-download'}
                  </button>
                  <button
                    class="btn-secondary"
                    disabled={localState.busy}
                    onClick={() =>
                      void dialog
                        .confirm(`Delete the downloaded local model${sizeSuffix}? You'll need to download it again to run Local mode.`, {
                          title: 'Delete local model?',
                          kind: 'warning',
                          okLabel: 'Delete Model',
                          destructive: true,
                        })
                        .then((ok) => (ok ? local.remove() : undefined))
                    }
                  >
                    Delete model
                  </button>
                </div>
              ) : (
                <button class="btn-primary" disabled={localState.busy} onClick={() => void local.download()}>
                  {localState.busy ? 'Downloading…' : 'Download model'}
                </button>
              )}
              {localState.busy && <p class="verify-status">{shownProgress(localState.pct, localState.msg)}</p>}
              {localState.error && <Said class="verify-status verify-failed">{shownError(localState.error)}</Said>}
            </section>
          ) : (
            <section class="wizard-section">
              <h3>Ollama status</h3>
              <p class="field-hint">
                Quillmere is only verified with <code>{form.ollamaModel}</code> on the Ollama path — other models may misbehave. We check
                whether the daemon is up and the model is present; we don't install or pull anything.
              </p>
              <OllamaCheck ctl={local} state={localState} />
              {localSatisfied && <Said kind="status" quiet={!ollamaArrived} class="verify-status verify-ok">
<span aria-hidden="true">✓ </span>Ollama daemon up, {form.ollamaModel} present</Said>}
            </section>
          )}
          <section class="wizard-section">
            <h3>Remove all data</h3>
            <p class="field-hint">
              Uninstalling the app does not remove its data. This wipes everything under ~/.quillmere/ — downloaded models, all run logs
              and outputs, the LLM cache, and your settings.
            </p>
            <button class="btn-secondary" onClick={() => void removeAll()}>
              Remove all Quillmere data…
            </button>
          </section>
        </>
      )}
    </>
  );
}
