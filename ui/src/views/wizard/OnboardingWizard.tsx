// The onboarding wizard: the user's name, a way to process locally and a way to process in the
// Private Cloud, written to the configuration by Finish. The full form has three numbered steps;
// the easy form asks only for the name and relies on the built-in key of the service.
//
// A first-run wizard cannot be cancelled: without `allowCancel`, Escape and the backdrop do nothing
// and there is no Cancel button.

import { Said, useBecame } from '../../components/announce';
import { type ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../ipc';
import { BadgedHeading, StatusBadge } from '../../components/errors';
import { OllamaCheck } from '../../components/OllamaCheck';
import { useEscape } from '../../components/useEscape';
import { useDialogFocus } from '../../components/dialogFocus';
import {
  afterChoiceChange,
  keyToSave,
  NO_KEY_ENTRY,
  ProviderKeyEntry,
  storedKeyUntouched,
  UNVERIFIED_KEY_MARK,
  unverifiedKeyMark,
  type KeyEntry,
} from '../../components/ProviderKeyEntry';
import { redactKeys } from '../../model/secrets';
import { asConfig } from '../../model/configKeys';
import { type RunMode } from '../../model/modes';
import { defaultProviderId, providerTable } from '../../model/providers';
import { shownError, shownProgress, useLocalModelController } from '../../state/localModelController';
import {
  deriveWizard,
  easyFinishPatch,
  finishMode,
  finishPatch,
  GATE_HINTS,
  type CloudChoice,
  type LocalChoice,
  type WizardChoices,
} from './rules';
import { errorText } from '../../model/errorWords';

export interface OnboardingWizardProps {
  /** With the chosen mode, or null. */
  onComplete: (mode: RunMode | null) => void;
  onCancel: () => void;
  allowCancel?: boolean;
  easy?: boolean;
}

/** A provider's key entry with what the settings record says of its stored key. */
interface ProviderKey extends KeyEntry {
  maskedKey: string | null;
  onFile: boolean;
}

const NO_PROVIDER_KEY: ProviderKey = { ...NO_KEY_ENTRY, maskedKey: null, onFile: false };

const NAME_HINT = 'Used so the pipeline writes actions and insights for you specifically — not for whoever else appears in your data.';
const NAME_PLACEHOLDER = 'e.g. Jane Smith';

function knownProvider(v: unknown): string {
  const id = typeof v === 'string' ? v.trim() : '';
  return id && Object.hasOwn(providerTable, id) ? id : defaultProviderId;
}

function sectionClass(skipped: boolean, done: boolean): string {
  return `wizard-section${skipped ? ' skipped' : done ? ' done' : ''}`;
}

export function OnboardingWizard({ onComplete, onCancel, allowCancel = false, easy = false }: OnboardingWizardProps) {
  const [name, setName] = useState('');
  const [localChoice, setLocalChoice] = useState<LocalChoice>('mlx');
  const [localVerifiedBefore, setLocalVerifiedBefore] = useState(false);
  const [local, localState] = useLocalModelController();
  const [cloudChoice, setCloudChoice] = useState<CloudChoice>('setup');
  const [provider, setProvider] = useState(defaultProviderId);
  const [keys, setKeys] = useState<Record<string, ProviderKey>>({});
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [builtInKey, setBuiltInKey] = useState(false);
  const [storedUnverified, setStoredUnverified] = useState(false);
  const [returningUser, setReturningUser] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const savingRef = useRef(false);
  const nameField = useRef<HTMLInputElement>(null);

  // Escape cancels only a cancellable wizard, and only while no modal is stacked above it.
  useEscape(() => {
    if (allowCancel) onCancel();
  });
  const box = useDialogFocus();

  // Opening: what is stored already fills the form.
  useEffect(() => {
    let open = true;
    void Promise.all([invoke<unknown>('get_settings').catch(() => ({})), invoke<unknown>('get_config').catch(() => ({}))]).then(
      ([settingsAnswer, configAnswer]) => {
        if (!open) return;
        try {
          const s = asConfig(settingsAnswer);
          const c = asConfig(configAnswer);
          const storedName = typeof c['subject'] === 'string' ? c['subject'].trim() : '';
          const keySet = s['tinfoil_key_set'] === true;
          setBuiltInKey(s['bundled_key_set'] === true);
          const returning = storedName !== '' || keySet;
          setReturningUser(returning);
          if (storedName) setName(storedName);
          const id = knownProvider(c['tee_provider']);
          setProvider(id);
          if (keySet) {
            setCloudChoice('setup');
            setStoredUnverified(c[UNVERIFIED_KEY_MARK] === true);
            const masked = typeof s['tinfoil_key_masked'] === 'string' ? s['tinfoil_key_masked'] : null;
            setKeys((ks) => ({ ...ks, tinfoil: { ...(ks['tinfoil'] ?? NO_PROVIDER_KEY), onFile: true, maskedKey: masked } }));
          } else if (returning) {
            setCloudChoice('skip');
          }
          void local.refresh();
          const setupMode = c['local_setup_mode'];
          if (setupMode === 'verified') setLocalVerifiedBefore(true);
          if (setupMode === 'skipped') setLocalChoice('skip');
          else if (typeof c['local_backend'] === 'string' && c['local_backend'].trim().toLowerCase() === 'ollama') setLocalChoice('ollama');
        } catch {
          // What could be applied stays; the rest keeps its defaults.
        }
        setLoaded(true);
      },
    );
    return () => {
      open = false;
    };
  }, []);

  useEffect(() => {
    if (loaded) nameField.current?.focus();
  }, [loaded]);

  const entry = keys[provider] ?? NO_PROVIDER_KEY;
  const updateEntry = (update: (k: KeyEntry) => KeyEntry) =>
    setKeys((ks) => {
      const cur = ks[provider] ?? NO_PROVIDER_KEY;
      return { ...ks, [provider]: { ...cur, ...update(cur) } };
    });

  const choices: WizardChoices = {
    name,
    localChoice,
    localVerifiedBefore,
    mlxDownloaded: localState.stat?.downloaded === true,
    ollamaChecked: localState.verifyStatus === 'done',
    cloudChoice,
    keyVerified: entry.verifyStatus === 'verified',
    storedKeyUntouched: storedKeyUntouched(entry.onFile, entry),
    builtInKey,
    saving,
  };
  const d = deriveWizard(choices);
  const canFinish = easy ? d.nameGiven && !saving : d.canFinish;

  const backdropClick = () => {
    if (allowCancel && loaded) onCancel();
  };

  const finish = async () => {
    if (!canFinish || savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    setError(null);
    try {
      if (easy) {
        // No key is sent: Private Cloud runs on the built-in key.
        await invoke('update_config', { patch: easyFinishPatch(name) });
        onComplete('tee');
      } else {
        await invoke('save_settings', { tinfoilKey: keyToSave(entry) });
        const stored = asConfig(await invoke<unknown>('get_config').catch(() => ({})));
        const mode = finishMode(choices, d, stored['mode']);
        await invoke('update_config', { patch: finishPatch(choices, provider, mode, unverifiedKeyMark(entry)) });
        onComplete(mode);
      }
      // Saving stays set: the main screen closes the wizard now.
    } catch (e) {
      setError(redactKeys(errorText(e), [entry.newKey]));
      savingRef.current = false;
      setSaving(false);
    }
  };

  const title = easy || !returningUser ? 'Welcome to Quillmere' : 'Onboarding Wizard';
  const modalClass = `modal wizard-modal${easy ? ' wizard-modal-easy' : ''}`;

  // A download or a check that ends while the wizard is open is said; what was ready before is shown.
  const modelArrived = useBecame(!localState.busy);
  const ollamaArrived = useBecame(localState.verifyStatus === 'done');
  if (!loaded) {
    return (
      <div class="modal-backdrop">
        <div class={modalClass} ref={box} role="dialog" aria-modal="true" aria-label={title} onClick={(e) => e.stopPropagation()}>
          <p>Loading…</p>
        </div>
      </div>
    );
  }

  const nameInput = (
    <input
      ref={nameField}
      type="text"
      aria-label="Your name"
      placeholder={NAME_PLACEHOLDER}
      value={name}
      onInput={(e) => setName(e.currentTarget.value)}
      onKeyDown={
        easy
          ? (e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void finish();
              }
            }
          : undefined
      }
    />
  );

  const buttons = (
    <>
      {error && <Said class="error">{error}</Said>}
      <div class="modal-actions">
        {allowCancel && (
          <button class="btn-secondary" disabled={saving} onClick={onCancel}>
            Cancel
          </button>
        )}
        <button class="btn-primary" disabled={!canFinish} onClick={() => void finish()}>
          {saving ? 'Saving…' : 'Finish'}
        </button>
      </div>
    </>
  );

  if (easy) {
    return (
      <div class="modal-backdrop" onClick={backdropClick}>
        <div class={modalClass} ref={box} role="dialog" aria-modal="true" aria-label={title} onClick={(e) => e.stopPropagation()}>
          <div class="settings-fixed-head">
            <h2>{title}</h2>
            <p class="modal-lead">Just enter your name, and you're ready to go.</p>
          </div>
          <div class="settings-scroll-body">
            <section class={sectionClass(false, d.nameGiven)}>
              <h3>Your name</h3>
              {nameInput}
              <p class="field-hint">{NAME_HINT}</p>
            </section>
          </div>
          {buttons}
          {!d.nameGiven && !saving && <p class="field-hint wizard-gate-hint">{GATE_HINTS.name}</p>}
        </div>
      </div>
    );
  }

  const pickLocal = (choice: LocalChoice) => {
    setLocalChoice(choice);
    local.setError(null);
    local.resetVerify();
    // Stored at once, so that it stays even when the wizard is then cancelled.
    if (choice !== 'skip') invoke('update_config', { patch: { local_backend: choice } }).catch(() => {});
  };
  const pickCloud = (choice: CloudChoice) => {
    setCloudChoice(choice);
    updateEntry(afterChoiceChange);
  };

  const modelPresent = localState.stat?.downloaded === true;
  const localStepDone = localChoice !== 'skip' && d.localStepSatisfied;
  const cloudStepDone = cloudChoice === 'setup' && d.cloudStepSatisfied;
  const providerInfo = providerTable[provider]!;

  const localOption = (choice: LocalChoice, label: string, rest: string, body: ComponentChildren | null, note?: ComponentChildren) => (
    <div class={`obs-option${localChoice === choice ? ' active' : ''}`}>
      <label>
        <input type="radio" name="wizard-local" checked={localChoice === choice} onChange={() => pickLocal(choice)} />
        <b>{label}</b>
        {rest}
      </label>
      {note}
      {localChoice === choice && body}
    </div>
  );

  return (
    <div class="modal-backdrop" onClick={backdropClick}>
      <div class={modalClass} ref={box} role="dialog" aria-modal="true" aria-label={title} onClick={(e) => e.stopPropagation()}>
        <div class="settings-fixed-head">
          <h2>{title}</h2>
          <p class="modal-lead">
            {returningUser
              ? 'Your existing settings are loaded. Change anything you want, or click Finish to keep them.'
              : "Three quick things before the first run. Your name is required; the other two can be skipped if they don't apply."}
          </p>
        </div>
        <div class="settings-scroll-body">
          <section class={sectionClass(false, d.nameGiven)} data-testid="wizard-step-name">
            <BadgedHeading badge={<StatusBadge done={d.nameGiven} />}>
              <span class="wizard-step">1</span> Your name
            </BadgedHeading>
            {nameInput}
            <p class="field-hint">{NAME_HINT}</p>
          </section>

          <section class={sectionClass(localChoice === 'skip', d.localStepSatisfied)} data-testid="wizard-step-local">
            <BadgedHeading
              badge={<StatusBadge done={localStepDone} label="ready" pendingLabel={localChoice === 'skip' ? 'skipped' : 'pending'} />}
            >
              <span class="wizard-step">2</span> Local processing
            </BadgedHeading>
            <p class="field-hint">
              Runs the pipeline entirely on your machine — nothing leaves the device. MLX is bundled (no external install); Ollama is for
              users who already run it.
            </p>
            <div class="obsidian-options" role="radiogroup" aria-label="Local processing">
              {localOption(
                'mlx',
                'MLX',
                ' — recommended; download the bundled model (multi-GB, a few minutes on first run; nothing downloads until you click)',
                <>
                  <div class="row gap">
                    <button class="btn-secondary" disabled={localState.busy || modelPresent} onClick={() => void local.download()}>
                      {localState.busy ? 'Downloading…' : modelPresent ? 'Downloaded ✓' : 'Download model'}
                    </button>
                  </div>
                  {localState.busy && <p class="verify-status">{shownProgress(localState.pct, localState.msg)}</p>}
                  {!localState.busy && localState.error && <Said class="verify-status verify-failed">{shownError(localState.error)}</Said>}
                  {!localState.busy && (modelPresent || localVerifiedBefore) && <Said kind="status" quiet={!modelArrived} class="verify-status verify-ok">
<span aria-hidden="true">✓ </span>Local model ready</Said>}
                </>,
              )}
              {localOption(
                'ollama',
                'Ollama',
                ' — only if you already run it; we verify your environment (no install)',
                <>
                  <OllamaCheck ctl={local} state={localState} />
                  {(localState.verifyStatus === 'done' || localVerifiedBefore) && (
                    <Said kind="status" quiet={!ollamaArrived} class="verify-status verify-ok">
<span aria-hidden="true">✓ </span>Ollama daemon up, model present</Said>
                  )}
                </>,
              )}
              {localOption(
                'skip',
                "Skip — don't use local mode",
                '',
                null,
                <p class="obs-hint">
                  The Local option stays visible in the app but will error at runtime if picked before a backend is set up (from Settings).
                </p>,
              )}
            </div>
          </section>

          <section class={sectionClass(cloudChoice === 'skip', d.cloudStepSatisfied)} data-testid="wizard-step-cloud">
            <BadgedHeading
              badge={<StatusBadge done={cloudStepDone} label="ready" pendingLabel={cloudChoice === 'skip' ? 'skipped' : 'pending'} />}
            >
              <span class="wizard-step">3</span> Private Cloud mode (TEE)
            </BadgedHeading>
            <p class="field-hint">
              Cloud processing with privacy guarantees — runs inside a Trusted Execution Environment. Pick a provider; we'll use the same API
              key + model for every cloud run.
            </p>
            <div class="obsidian-options" role="radiogroup" aria-label="Private Cloud">
              <div class={`obs-option${cloudChoice === 'setup' ? ' active' : ''}`}>
                <label>
                  <input type="radio" name="wizard-cloud" checked={cloudChoice === 'setup'} onChange={() => pickCloud('setup')} />
                  <b>Set up Private Cloud with {providerInfo.label}</b>
                </label>
                {cloudChoice === 'setup' && (
                  <div class="tee-provider-config">
                    <ProviderKeyEntry
                      provider={providerInfo}
                      entry={entry}
                      update={updateEntry}
                      onFile={entry.onFile}
                      masked={entry.maskedKey}
                      saving={saving}
                      blankKeyError={`Enter a ${providerInfo.label} API key or skip this step.`}
                      storedUnverified={storedUnverified}
                      onStoredKeyVerified={() => {
                        setStoredUnverified(false);
                        invoke('update_config', { patch: { [UNVERIFIED_KEY_MARK]: null } }).catch(() => {});
                      }}
                    />
                  </div>
                )}
              </div>
              <div class={`obs-option${cloudChoice === 'skip' ? ' active' : ''}`}>
                <label>
                  <input type="radio" name="wizard-cloud" checked={cloudChoice === 'skip'} onChange={() => pickCloud('skip')} />
                  <b>Skip — use Local mode only</b>
                </label>
                <p class="obs-hint">Private Cloud will be disabled in the mode selector. You can always add a key later from Settings.</p>
              </div>
            </div>
          </section>
        </div>
        {buttons}
        {d.gateHint && <p class="field-hint wizard-gate-hint">{d.gateHint}</p>}
      </div>
    </div>
  );
}
