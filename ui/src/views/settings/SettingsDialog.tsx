// The Settings dialog. It has no Save button: it saves once a change has settled (500 ms after the
// last edit that leaves the form different from what is stored), and once more when it closes.

import { useEffect, useRef, useState } from 'preact/hooks';
import { dialog, invoke, listen } from '../../ipc';
import { StatusBadge } from '../../components/errors';
import { OllamaCheck } from '../../components/OllamaCheck';
import { afterChoiceChange, NO_KEY_ENTRY, ProviderKeyEntry, storedKeyUntouched, type KeyEntry } from '../../components/ProviderKeyEntry';
import { useEscape } from '../../components/useEscape';
import { useDialogFocus } from '../../components/dialogFocus';
import { redactKeys } from '../../model/secrets';
import { asConfig, type ConfigMap } from '../../model/configKeys';
import { formatBytes, formatDownloadProgress, isSignatureFailure } from '../../model/format';
import {
  allowedModels,
  defaultCategories,
  defaultChatModel,
  isLocalReady,
  mlxModelName,
  modelDisplayLabel,
  pipelineStages,
  providerTable,
  reasoningModels,
  sameList,
  shipDefaultStageModels,
  toneOptions,
  validateCategory,
  type StageModel,
} from '../../model/providers';
import { buildPatch, categoriesValid, changedKeys, readForm, type SettingsForm } from '../../model/settingsForm';
import { shownError, shownProgress, useLocalModelController } from '../../state/localModelController';

export interface SettingsDialogProps {
  onClose: () => void;
  /** Re-runs the availability refresh. */
  onChanged: () => void;
  onResetPaneSizes?: () => void;
}

interface SettingsRecord {
  tinfoil_key_masked?: string | null;
  tinfoil_key_set?: boolean;
  bundled_key_set?: boolean;
}

type UpdateStatus = 'idle' | 'checking' | 'available' | 'up-to-date' | 'downloading' | 'installing' | 'restarting' | 'failed';

export const SAVE_SETTLE_MS = 500;
const TABS = [
  ['general', 'General'],
  ['local', 'Local'],
  ['tee', 'Private Cloud'],
  ['dev', 'Development'],
] as const;
type Tab = (typeof TABS)[number][0];

const CATEGORY_PROBLEM = {
  empty: 'Cannot be empty',
  shape: 'Letters, digits, hyphens only — no spaces',
  duplicate: 'Duplicate of another row',
} as const;

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function parse(payload: unknown): Record<string, unknown> {
  try {
    const v: unknown = typeof payload === 'string' ? JSON.parse(payload) : payload;
    return asConfig(v);
  } catch {
    return {};
  }
}

function entryWord(n: number): string {
  return `${n.toLocaleString()} cache entr${n === 1 ? 'y' : 'ies'}`;
}

export function SettingsDialog({ onClose, onChanged, onResetPaneSizes }: SettingsDialogProps) {
  const [record, setRecord] = useState<SettingsRecord | null>(null);
  const [stored, setStored] = useState<ConfigMap | null>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [tab, setTab] = useState<Tab>('general');
  const [key, setKey] = useState<KeyEntry>(NO_KEY_ENTRY);
  const [saving, setSaving] = useState(false);
  /** Counts finished saves, so that a form still differing afterwards waits for another save. */
  const [saveCount, setSaveCount] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState('');
  const [cache, setCache] = useState({ entries: 0, bytes: 0 });
  const [wiping, setWiping] = useState(false);
  const [update, setUpdate] = useState<{ status: UpdateStatus; version: string; notes: string; error: string | null; last: 'check' | 'install' | null }>(
    { status: 'idle', version: '', notes: '', error: null, last: null },
  );
  const [progress, setProgress] = useState({ downloaded: 0, total: 0 });
  const [local, localState] = useLocalModelController();

  const patchForm = (p: Partial<SettingsForm>) => setForm((f) => (f ? { ...f, ...p } : f));

  const loadStats = () =>
    invoke<{ entries?: number; bytes?: number } | null>('get_llm_cache_stats')
      .then((s) => setCache({ entries: num(s?.entries), bytes: num(s?.bytes) }))
      .catch(() => {});

  // Opening.
  useEffect(() => {
    invoke<string>('app_version').then((v) => setVersion(typeof v === 'string' ? v : ''), () => {});
    const off = listen('update-progress', (payload) => {
      const p = parse(payload);
      if (p['phase'] === 'download') {
        setUpdate((u) => ({ ...u, status: 'downloading' }));
        setProgress({ downloaded: num(p['downloaded']), total: num(p['total']) });
      } else if (p['phase'] === 'downloaded' || p['phase'] === 'installing') {
        setUpdate((u) => ({ ...u, status: 'installing' }));
      } else if (p['phase'] === 'restarting') {
        setUpdate((u) => ({ ...u, status: 'restarting' }));
      }
    });
    Promise.all([
      invoke<SettingsRecord>('get_settings').then(
        (r) => r ?? {},
        (e: unknown) => {
          setError(errorText(e));
          return null;
        },
      ),
      invoke<unknown>('get_config').then(asConfig, () => ({})),
    ]).then(([r, c]) => {
      if (!r) return;
      setRecord(r);
      setStored(c);
      setForm(readForm(c, { keySet: r.tinfoil_key_set === true, bundledKeySet: r.bundled_key_set === true }));
    });
    void loadStats();
    void local.refresh();
    return off;
  }, []);

  const provider = form ? providerTable[form.provider] : undefined;
  const keyOnFile = record?.tinfoil_key_set === true;
  const localReadyNow =
    !!form && form.localEnabled && isLocalReady(form.backend, localState.stat?.downloaded === true, localState.verifyStatus === 'done');
  const localSatisfied = localReadyNow || (!!form?.localEnabled && stored?.['local_setup_mode'] === 'verified');
  const storedKeyInUse = !!form?.cloudEnabled && storedKeyUntouched(keyOnFile, key);
  const verifiedNewKey = key.verifyStatus === 'verified' && key.newKey.trim() !== '';
  const cloudSatisfied =
    !!form?.cloudEnabled && (key.verifyStatus === 'verified' || storedKeyInUse || record?.bundled_key_set === true);
  const somethingSetUp = localSatisfied || cloudSatisfied;

  /** Whether a save would store something; a pending clear counts only when asked. */
  const wantsSave = (withClear: boolean): boolean =>
    !!form &&
    !!stored &&
    !!record &&
    form.name.trim() !== '' &&
    somethingSetUp &&
    categoriesValid(form.categories) &&
    (changedKeys(form, stored, localReadyNow).size > 0 || (form.cloudEnabled && (verifiedNewKey || (withClear && key.pendingClear))));

  const savingRef = useRef(false);
  const save = async (): Promise<void> => {
    if (!form || !stored || savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    setError(null);
    try {
      let keyStored = false;
      if (form.cloudEnabled && verifiedNewKey) {
        await invoke('save_settings', { tinfoilKey: key.newKey.trim() });
        keyStored = true;
      } else if (form.cloudEnabled && key.pendingClear) {
        await invoke('save_settings', { tinfoilKey: '' });
        keyStored = true;
      }
      const patch = buildPatch(form, stored, localReadyNow);
      await invoke('update_config', { patch });
      // The stored copy takes the patch at once, so a failed reload below cannot keep the form
      // looking unsaved (which would save it again and again).
      const next: ConfigMap = { ...stored };
      for (const [k, v] of Object.entries(patch)) {
        if (v === null) delete next[k];
        else next[k] = v;
      }
      setStored(next);
      // A stored key or clear is settled: the entry goes back to the stored key, so the next save
      // only follows a new change.
      if (keyStored) setKey(NO_KEY_ENTRY);
      onChanged();
      try {
        const [r, c] = await Promise.all([invoke<SettingsRecord>('get_settings'), invoke<unknown>('get_config').then(asConfig, () => ({}))]);
        setRecord(r ?? {});
        setStored(c);
      } catch {
        // The form keeps its values; the next open reads them again.
      }
    } catch (e) {
      // The error may quote what was sent: what is shown and logged never holds the key.
      const message = redactKeys(errorText(e), [key.newKey]);
      setError(message);
      throw new Error(message);
    } finally {
      savingRef.current = false;
      setSaving(false);
      setSaveCount((n) => n + 1);
    }
  };

  // Save once the form has settled: every edit restarts the wait, and nothing is saved while the
  // form equals what is stored.
  const shouldSave = !saving && wantsSave(false);
  useEffect(() => {
    if (!shouldSave) return;
    const t = setTimeout(() => save().catch((e: unknown) => console.error('auto-save:', errorText(e))), SAVE_SETTLE_MS);
    return () => clearTimeout(t);
  }, [shouldSave, form, key, localReadyNow, saveCount]);

  const close = () => {
    if (!savingRef.current && wantsSave(true)) save().catch((e: unknown) => console.error('flush-save:', errorText(e)));
    onClose();
  };
  useEscape(close);
  const box = useDialogFocus();

  if (!form || !record || !stored) {
    return (
      <div class="modal-backdrop" onClick={close}>
        <div class="modal" ref={box} role="dialog" aria-modal="true" aria-label="Settings" onClick={(e) => e.stopPropagation()}>
          {error ? <div class="error">{error}</div> : <p>Loading…</p>}
        </div>
      </div>
    );
  }

  const pickBackend = (backend: string) => {
    patchForm({ backend });
    local.resetVerify();
    invoke('update_config', { patch: { local_backend: backend } }).then(
      () => setStored((s) => ({ ...(s ?? {}), local_backend: backend })),
      () => {},
    );
  };

  const wipeCache = async () => {
    void loadStats();
    const { entries, bytes } = cache;
    if (entries === 0) return;
    const ok = await dialog.confirm(
      `This will delete ${entryWord(entries)} (${formatBytes(bytes)}). Cache misses on the next run will fire fresh LLM calls — costs and wall-clock time return until the cache repopulates.`,
      { title: 'Wipe LLM prompt cache?', kind: 'warning' },
    );
    if (!ok) return;
    setWiping(true);
    try {
      await invoke('wipe_llm_cache');
      setCache({ entries: 0, bytes: 0 });
      console.info(`wiped ${entries} cache entries (${formatBytes(bytes)})`);
    } catch (e) {
      setError(`Wipe failed: ${errorText(e)}`);
    } finally {
      setWiping(false);
    }
  };

  const checkUpdate = async () => {
    setUpdate((u) => ({ ...u, last: 'check', status: 'checking', error: null }));
    try {
      const r = asConfig(await invoke('check_update'));
      if (r['available_version']) {
        setUpdate((u) => ({ ...u, status: 'available', version: String(r['available_version']), notes: typeof r['body'] === 'string' ? r['body'] : '' }));
      } else {
        setUpdate((u) => ({ ...u, status: 'up-to-date', version: '', notes: '' }));
      }
    } catch (e) {
      setUpdate((u) => ({ ...u, status: 'failed', error: errorText(e) }));
    }
  };
  const installUpdate = async () => {
    setUpdate((u) => ({ ...u, last: 'install', status: 'downloading', error: null }));
    setProgress({ downloaded: 0, total: 0 });
    try {
      await invoke('download_and_install_update');
      setUpdate((u) => ({ ...u, status: 'restarting' }));
    } catch (e) {
      setUpdate((u) => ({ ...u, status: 'failed', error: errorText(e) }));
    }
  };

  const removeAll = async () => {
    const ok = await dialog.confirm(
      "Remove ALL Quillmere data? This wipes ~/.quillmere/ — downloaded models, every run's logs and outputs, the LLM cache, and your settings. This cannot be undone.",
      { title: 'Remove all data?', kind: 'warning' },
    );
    if (!ok) return;
    try {
      await invoke('reset_quillmere');
      await local.refresh();
    } catch (e) {
      setError(`Remove all data failed: ${errorText(e)}`);
    }
  };

  const enableRadios = (enabled: boolean, set: (on: boolean) => void, name: string) => (
    <div class="enable-disable-radios" role="radiogroup" aria-label={name}>
      {[true, false].map((on) => (
        <label key={String(on)} class={`enable-radio${enabled === on ? ' active' : ''}`}>
          <input type="radio" name={name} checked={enabled === on} onChange={() => set(on)} />
          {on ? 'Enable' : 'Disable'}
        </label>
      ))}
    </div>
  );

  const nameSaved = form.name.trim() !== '' && form.name === (stored['subject'] ?? '');
  const toneHint = toneOptions.find((t) => t.value === form.tone)?.hint ?? '';
  const versionLabel = update.version ? ` v${update.version}` : '';

  const general = (
    <>
      <section class="wizard-section">
        <h3>
          Your name <StatusBadge done={nameSaved} label="saved" pendingLabel="pending" />
        </h3>
        <input type="text" aria-label="Your name" value={form.name} onInput={(e) => patchForm({ name: e.currentTarget.value })} />
        <p class="field-hint">Used so the pipeline writes actions and insights for you.</p>
      </section>
      <section class="wizard-section">
        <h3>Insight + action tone</h3>
        <p class="field-hint">
          Controls how insights and actions are framed — emphasis and word choice, not factual content. Patterns are descriptive and stay
          neutral regardless. The same evidence base produces the same factual claims at every setting.
        </p>
        <select class="model-select" aria-label="Insight + action tone" value={form.tone} onChange={(e) => patchForm({ tone: e.currentTarget.value })}>
          {toneOptions.map((t) => (
            <option key={t.value} value={t.value}>
              {t.label}
              {t.value === 'neutral' ? ' (default)' : ''}
            </option>
          ))}
        </select>
        <p class="field-hint">{toneHint}</p>
      </section>
      <CategoriesEditor categories={form.categories} setCategories={(categories) => patchForm({ categories })} />
      <section class="wizard-section">
        <h3>Pane sizes</h3>
        <p class="field-hint">
          Drag the splitters between the runs / file tree / markdown panes to resize. Reset returns to the ship-default layout.
        </p>
        <button class="btn-secondary" disabled={!onResetPaneSizes} onClick={() => onResetPaneSizes?.()}>
          Reset to default
        </button>
      </section>
      <section class="wizard-section">
        <h3>LLM prompt cache</h3>
        <p class="field-hint">
          Disk cache for LLM responses keyed by prompt + model + request params. Re-runs on identical inputs make zero LLM calls. Lives at{' '}
          <code>~/.quillmere/cache/</code>; deletes are recoverable only by re-running the pipeline.
        </p>
        <label class="checkbox-row">
          <input type="checkbox" checked={form.cacheEnabled} onChange={(e) => patchForm({ cacheEnabled: e.currentTarget.checked })} />
          Enable LLM prompt caching (recommended)
        </label>
        <div class="cache-stats row gap">
          <span class="muted">
            {entryWord(cache.entries)} on disk · {formatBytes(cache.bytes)}
          </span>
          <button class="btn-secondary" disabled={wiping || cache.entries === 0} onClick={() => void wipeCache()}>
            {wiping ? 'Wiping…' : 'Wipe cache'}
          </button>
        </div>
        <div class="row gap">
          <span>
            Chat transcripts live at <code>~/.quillmere/chats/</code>.
          </span>
          <button
            class="btn-secondary"
            onClick={() => invoke('reveal_chats_dir').catch((e: unknown) => setError(`Open Chats failed: ${errorText(e)}`))}
          >
            Open Chats
          </button>
        </div>
      </section>
      <section class="wizard-section">
        <h3>Updates</h3>
        <p>Current version: {version ? `v${version}` : 'unknown'}</p>
        {update.status === 'up-to-date' && <p class="verify-status verify-ok">✓ Up to date</p>}
        {(update.status === 'idle' || update.status === 'up-to-date') && (
          <button class="btn-secondary" onClick={() => void checkUpdate()}>
            Check for updates
          </button>
        )}
        {update.status === 'checking' && <p>Checking for updates…</p>}
        {update.status === 'available' && (
          <>
            <p>
              <b>Update available: v{update.version}</b>
            </p>
            {update.notes && <pre class="release-notes">{update.notes}</pre>}
            <button class="btn-primary" onClick={() => void installUpdate()}>
              Update now
            </button>
            <p class="field-hint">Quillmere will download, install, and restart automatically.</p>
          </>
        )}
        {update.status === 'downloading' && (
          <>
            <p>
              Downloading{versionLabel}… {formatDownloadProgress(progress.downloaded, progress.total)}
            </p>
            <p class="field-hint">Don't quit Quillmere until the install finishes.</p>
          </>
        )}
        {update.status === 'installing' && <p>Installing{versionLabel}…</p>}
        {update.status === 'restarting' && <p>Restarting Quillmere…</p>}
        {update.status === 'failed' && (
          <>
            <p class="verify-status verify-failed" data-testid="update-error">
              {isSignatureFailure(update.error)
                ? `⚠ Signature verification failed — refusing to install. The downloaded bundle may be corrupted or tampered with. (${update.error ?? ''})`
                : update.last === 'install'
                  ? `Update failed: ${update.error || 'unknown error'}`
                  : `Couldn't check for updates: ${update.error || 'unknown error'}`}
            </p>
            <button class="btn-secondary" onClick={() => void (update.last === 'install' ? installUpdate() : checkUpdate())}>
              {update.last === 'install' ? 'Try again' : 'Retry'}
            </button>
          </>
        )}
      </section>
    </>
  );

  const stat = localState.stat;
  const sizeSuffix = stat && stat.size_bytes > 0 ? ` (${formatBytes(stat.size_bytes)})` : '';
  const localTab = (
    <>
      <section class={`wizard-section${!form.localEnabled ? ' skipped' : localSatisfied ? ' done' : ''}`}>
        <h3>
          Local processing{' '}
          <StatusBadge done={form.localEnabled && localSatisfied} label="ready" pendingLabel={form.localEnabled ? 'pending' : 'disabled'} />
        </h3>
        <p class="field-hint">
          Run the pipeline entirely on your machine — nothing leaves the device. Disable to hide the Local runtime mode in the top-bar;
          downloaded models are left intact.
        </p>
        {enableRadios(
          form.localEnabled,
          (on) => {
            patchForm({ localEnabled: on });
            local.resetVerify();
          },
          'local',
        )}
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
                  <span class="verify-status verify-ok">✓ Downloaded{sizeSuffix}</span>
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
              {localState.error && <p class="verify-status verify-failed">{shownError(localState.error)}</p>}
            </section>
          ) : (
            <section class="wizard-section">
              <h3>Ollama status</h3>
              <p class="field-hint">
                Quillmere is only verified with <code>{form.ollamaModel}</code> on the Ollama path — other models may misbehave. We check
                whether the daemon is up and the model is present; we don't install or pull anything.
              </p>
              <OllamaCheck ctl={local} state={localState} />
              {localSatisfied && <p class="verify-status verify-ok">✓ Ollama daemon up, {form.ollamaModel} present</p>}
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

  const setStage = (id: string, p: Partial<StageModel>) =>
    patchForm({ stageModels: { ...form.stageModels, [id]: { ...(form.stageModels[id] ?? shipDefaultStageModels[id]!), ...p } } });
  const teeTab = (
    <>
      <section class={`wizard-section${!form.cloudEnabled ? ' skipped' : cloudSatisfied ? ' done' : ''}`}>
        <h3>
          Private Cloud mode (TEE){' '}
          <StatusBadge done={cloudSatisfied} label="ready" pendingLabel={form.cloudEnabled ? 'pending' : 'disabled'} />
        </h3>
        <p class="field-hint">
          Encrypted cloud processing inside a Trusted Execution Environment (Tinfoil). Raw files never leave your machine.
        </p>
        {enableRadios(
          form.cloudEnabled,
          (on) => {
            patchForm({ cloudEnabled: on });
            setKey(afterChoiceChange);
          },
          'cloud',
        )}
      </section>
      {form.cloudEnabled && provider && (
        <>
          <section class="wizard-section tee-provider-config">
            <h3>Provider key</h3>
            <ProviderKeyEntry
              provider={provider}
              entry={key}
              update={setKey}
              onFile={keyOnFile}
              masked={record.tinfoil_key_masked}
              saving={saving}
              blankKeyError="Enter a key first or pick a different provider."
              note={
                record.bundled_key_set &&
                !keyOnFile &&
                !key.pendingClear &&
                key.newKey === '' && (
                  <p class="field-hint">✓ Private Cloud is active using Quillmere's built-in key. Enter your own key below to use it instead.</p>
                )
              }
            />
          </section>
          <section class="wizard-section">
            <h3>Model selection</h3>
            <div class="field-label">Per-stage models</div>
            <p class="field-hint">Pick a model + reasoning toggle for each pipeline stage. metadata follows extract.</p>
            <div class="stage-models-grid">
              {pipelineStages.map((s) => (
                <ModelRow
                  key={s.id}
                  label={s.label}
                  hint={s.hint}
                  value={form.stageModels[s.id] ?? shipDefaultStageModels[s.id]!}
                  modelOptions={allowedModels(s.id, form.provider)}
                  defaultModelId={shipDefaultStageModels[s.id]!.model}
                  onPatch={(p) => setStage(s.id, p)}
                  testIdPrefix={`stage-${s.id}`}
                />
              ))}
            </div>
            <div class="field-label">Chat model</div>
            <p class="field-hint">
              The model the chatbot surface calls at query time, separate from the per-stage pipeline routing above. Reasoning is off by
              default; turning it on is slower but more thorough.
            </p>
            <div class="stage-models-grid">
              <ModelRow
                label="Chatbot"
                hint="composes the streamed answer from your retrieved context"
                value={form.chatModel}
                modelOptions={allowedModels('chatbot', form.provider)}
                defaultModelId={defaultChatModel.model}
                onPatch={(p) => patchForm({ chatModel: { ...form.chatModel, ...p } })}
                testIdPrefix="chatbot"
              />
            </div>
            <button
              class="btn-secondary"
              disabled={saving}
              title="Snap every model + reasoning toggle (per-stage rows and chatbot) back to the ship defaults"
              onClick={() =>
                void dialog
                  .confirm(
                    'Reset every model + reasoning toggle (per-stage pipeline rows and the chatbot row) to the ship defaults?\n\nYour sentiment, name, API keys, and local install choice stay the same.',
                    { title: 'Reset models to defaults?', kind: 'warning' },
                  )
                  .then((ok) => {
                    if (ok)
                      patchForm({
                        stageModels: Object.fromEntries(Object.entries(shipDefaultStageModels).map(([k, v]) => [k, { ...v }])),
                        chatModel: { ...defaultChatModel },
                      });
                  })
              }
            >
              Reset to defaults
            </button>
          </section>
        </>
      )}
    </>
  );

  const devSwitch = (label: string, aria: string, checked: boolean, set: (on: boolean) => void) => (
    <label class="dev-tracing-row">
      <input type="checkbox" aria-label={aria} checked={checked} onChange={(e) => set(e.currentTarget.checked)} />
      {label}
    </label>
  );
  const devTab = (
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
                  <td>{s.label}</td>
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

  return (
    <div class="modal-backdrop" onClick={close}>
      <div class="modal wizard-modal" ref={box} role="dialog" aria-modal="true" aria-label="Settings" onClick={(e) => e.stopPropagation()}>
        <div class="settings-fixed-head">
          <h2>Settings</h2>
          <div class="settings-tabs" role="tablist">
            {TABS.map(([id, label]) => (
              <button
                key={id}
                role="tab"
                aria-selected={tab === id}
                class={`settings-tab${tab === id ? ' active' : ''}`}
                onClick={() => setTab(id)}
              >
                {label}
              </button>
            ))}
          </div>
        </div>
        <div class="settings-scroll-body">{{ general, local: localTab, tee: teeTab, dev: devTab }[tab]}</div>
        {error && <div class="error">{error}</div>}
        {!somethingSetUp && !saving && (
          <p class="field-hint wizard-gate-hint">
            You need at least one of Local or Private Cloud actually set up — a pipeline run has to happen somewhere.
          </p>
        )}
        {saving && <p class="settings-saving-indicator">Saving…</p>}
      </div>
    </div>
  );
}

interface ModelRowProps {
  label: string;
  hint: string;
  value: StageModel;
  modelOptions: readonly string[];
  defaultModelId: string;
  onPatch: (p: Partial<StageModel>) => void;
  testIdPrefix: string;
}

function ModelRow({ label, hint, value, modelOptions, defaultModelId, onPatch, testIdPrefix }: ModelRowProps) {
  const canReason = reasoningModels.has(value.model);
  return (
    <div class="stage-models-row">
      <div>
        <b>{label}</b>
        <div class="field-hint">{hint}</div>
      </div>
      <select
        class="model-select"
        data-testid={`${testIdPrefix}-model-select`}
        value={value.model}
        onChange={(e) => {
          const model = e.currentTarget.value;
          onPatch({ model, reasoning: reasoningModels.has(model) ? value.reasoning : false });
        }}
      >
        {modelOptions.map((m) => (
          <option key={m} value={m}>
            {modelDisplayLabel(m)}
            {m === defaultModelId ? ' (default)' : ''}
          </option>
        ))}
      </select>
      <label
        style={canReason ? undefined : { opacity: 0.4 }}
        title={
          canReason
            ? 'Toggle reasoning ON. Increases latency; opt in deliberately.'
            : 'This model has no verified reasoning control surface — toggle disabled.'
        }
      >
        <input
          type="checkbox"
          data-testid={`${testIdPrefix}-reasoning-toggle`}
          disabled={!canReason}
          checked={canReason && value.reasoning}
          onChange={(e) => onPatch({ reasoning: e.currentTarget.checked })}
        />
        reasoning
      </label>
    </div>
  );
}

function CategoriesEditor({ categories, setCategories }: { categories: string[]; setCategories: (rows: string[]) => void }) {
  const isDefault = sameList(categories, defaultCategories);
  return (
    <section class="wizard-section categories">
      <h3>Categories</h3>
      <p class="field-hint">
        Topic taxonomy used by the extractor and pattern stages. The extractor only emits topics from this list — items the LLM tags with
        anything else are dropped. Edit to fit the shape of your own life (e.g. add <code>fundraising</code>, remove
        <code> spirituality</code>). Lowercase letters, digits, and hyphens; no spaces.
      </p>
      <div class="categories-list">
        {categories.map((row, i) => {
          const problem = validateCategory(row, categories.filter((_, j) => j !== i));
          return (
            <div class="categories-row" data-testid={`category-row-${i}`} key={i}>
              <input
                type="text"
                aria-label={`Category ${i + 1}`}
                data-testid={`category-input-${i}`}
                value={row}
                onInput={(e) => setCategories(categories.map((r, j) => (j === i ? e.currentTarget.value.toLowerCase() : r)))}
              />
              <button
                class="btn-secondary"
                title="Remove"
                aria-label={`Remove ${row || 'row'}`}
                data-testid={`category-remove-${i}`}
                disabled={categories.length <= 1}
                onClick={() => setCategories(categories.filter((_, j) => j !== i))}
              >
                ×
              </button>
              {problem && (
                <span class="field-hint error" data-testid={`category-error-${i}`}>
                  {CATEGORY_PROBLEM[problem]}
                </span>
              )}
            </div>
          );
        })}
      </div>
      <div class="row gap">
        <button class="btn-secondary" onClick={() => setCategories([...categories, ''])}>
          + Add category
        </button>
        <button
          class="btn-secondary"
          disabled={isDefault}
          onClick={() =>
            void dialog
              .confirm('Reset categories to the ship default? Your edits will be discarded.', { title: 'Reset categories?', kind: 'warning' })
              .then((ok) => ok && setCategories([...defaultCategories]))
          }
        >
          Reset to defaults
        </button>
      </div>
    </section>
  );
}
