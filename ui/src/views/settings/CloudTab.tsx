// The Private Cloud tab of Settings: cloud processing on or off, the provider key, and the model of
// each pipeline stage and of the chat.

import { dialog } from '../../ipc';
import { BadgedHeading, StatusBadge } from '../../components/errors';
import { afterChoiceChange, ProviderKeyEntry, type KeyEntry, type KeyEntryUpdate } from '../../components/ProviderKeyEntry';
import { allowedModels, defaultChatModel, pipelineStages, shipDefaultStageModels, type Provider, type StageModel } from '../../model/providers';
import { type SettingsForm } from '../../model/settingsForm';
import { ModelRow } from './ModelRow';
import { EnableRadios, type SettingsRecord } from './settingsShared';

export interface CloudTabProps {
  form: SettingsForm;
  patchForm: (p: Partial<SettingsForm>) => void;
  provider: Provider | undefined;
  record: SettingsRecord;
  keyEntry: KeyEntry;
  setKey: KeyEntryUpdate;
  keyOnFile: boolean;
  /** The stored key was kept without a check that passed. */
  storedUnverified: boolean;
  onStoredKeyVerified: () => void;
  saving: boolean;
  cloudSatisfied: boolean;
}

export function CloudTab({
  form,
  patchForm,
  provider,
  record,
  keyEntry: key,
  setKey,
  keyOnFile,
  storedUnverified,
  onStoredKeyVerified,
  saving,
  cloudSatisfied,
}: CloudTabProps) {
  const setStage = (id: string, p: Partial<StageModel>) =>
    patchForm({ stageModels: { ...form.stageModels, [id]: { ...(form.stageModels[id] ?? shipDefaultStageModels[id]!), ...p } } });
  return (
    <>
      <section class={`wizard-section${!form.cloudEnabled ? ' skipped' : cloudSatisfied ? ' done' : ''}`}>
        <BadgedHeading badge={<StatusBadge done={cloudSatisfied} label="ready" pendingLabel={form.cloudEnabled ? 'pending' : 'disabled'} />}>
          Private Cloud mode (TEE)
        </BadgedHeading>
        <p class="field-hint">
          Encrypted cloud processing inside a Trusted Execution Environment (Tinfoil). Raw files never leave your machine.
        </p>
        <EnableRadios
          enabled={form.cloudEnabled}
          set={(on) => {
            patchForm({ cloudEnabled: on });
            setKey(afterChoiceChange);
          }}
          name="cloud"
          label="Private Cloud mode"
        />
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
              storedUnverified={storedUnverified}
              onStoredKeyVerified={onStoredKeyVerified}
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
                    {
                      title: 'Reset models to defaults?',
                      kind: 'warning',
                      okLabel: 'Reset Models',
                      cancelLabel: 'Keep My Models',
                      destructive: true,
                    },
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
}
