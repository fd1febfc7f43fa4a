// One row of model choice: the model and its reasoning switch, for a pipeline stage or the chat.

import { modelDisplayLabel, reasoningModels, type StageModel } from '../../model/providers';

export interface ModelRowProps {
  label: string;
  hint: string;
  value: StageModel;
  modelOptions: readonly string[];
  defaultModelId: string;
  onPatch: (p: Partial<StageModel>) => void;
  testIdPrefix: string;
}

export function ModelRow({ label, hint, value, modelOptions, defaultModelId, onPatch, testIdPrefix }: ModelRowProps) {
  const canReason = reasoningModels.has(value.model);
  return (
    <div class="stage-models-row">
      <div>
        <b>{label}</b>
        <div class="field-hint">{hint}</div>
      </div>
      {/* Each row's controls are named by its stage: a reader moving between rows hears which. */}
      <select
        class="model-select"
        aria-label={`${label} model`}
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
          aria-label={`${label} reasoning`}
          data-testid={`${testIdPrefix}-reasoning-toggle`}
          disabled={!canReason}
          checked={canReason && value.reasoning}
          onChange={(e) => onPatch({ reasoning: e.currentTarget.checked })}
        />
        {/* A reader names the switch by its label's words: the stage is among them, unseen. */}
        <span class="sr-only">{label} </span>
        reasoning
      </label>
    </div>
  );
}