// Confidential-inference providers, pipeline stages, models, tones and categories.

export const PROVIDER_DOMAIN = 'tinfoil.sh';

export interface ProviderModel {
  id: string;
  label: string;
}

export interface Provider {
  label: string;
  signupUrl: string;
  keyPlaceholder: string;
  keyEnvVar: string;
  verifyCommand: string;
  tagline: string;
  models: readonly ProviderModel[];
  defaultModel: string;
}

export const defaultProviderId = 'tinfoil';

export const providerTable: Readonly<Record<string, Provider>> = {
  tinfoil: {
    label: 'Tinfoil',
    signupUrl: `https://${PROVIDER_DOMAIN}`,
    keyPlaceholder: 'tk_...',
    keyEnvVar: 'TINFOIL_API_KEY',
    verifyCommand: 'verify_tinfoil_key',
    tagline: "End-to-end encrypted to the enclave. Open-source verifier — don't trust, verify.",
    models: [
      { id: 'kimi+glm', label: 'kimi-k2.6 + glm-5.2 (parallel)' },
      { id: 'gpt-oss-120b', label: 'gpt-oss-120b' },
      { id: 'gemma4-31b', label: 'gemma4-31b' },
      { id: 'kimi-k2-6', label: 'kimi-k2.6' },
      { id: 'glm-5-2', label: 'glm-5.2' },
    ],
    defaultModel: 'gpt-oss-120b',
  },
};

function provider(id: string): Provider | undefined {
  return Object.hasOwn(providerTable, id) ? providerTable[id] : undefined;
}

export function providerDefaultModel(id: string): string | null {
  return provider(id)?.defaultModel ?? null;
}

export function providerHasModel(id: string, model: string): boolean {
  return provider(id)?.models.some((m) => m.id === model) ?? false;
}

/** Display name of a provider or local backend id. */
export function providerDisplayName(id: string | null | undefined): string {
  if (!id) return '';
  if (id === 'tinfoil') return PROVIDER_DOMAIN;
  return id;
}

const FIXED_MODEL_LABELS: Readonly<Record<string, string>> = {
  'gpt-oss-120b': 'gpt-oss-120b TEE',
  'kimi-k2-6': 'kimi-k2.6 TEE',
  'gemma4-31b': 'gemma4-31b TEE',
  'glm-5-2': 'glm-5.2 TEE',
  'per-stage': 'per-stage models TEE',
  'qwen3.5:9b': 'qwen3.5:9b',
};

export function modelDisplayLabel(id: string | null | undefined, mode?: string): string {
  if (!id) return '';
  if (Object.hasOwn(FIXED_MODEL_LABELS, id)) return FIXED_MODEL_LABELS[id]!;
  if (id === 'kimi+glm') {
    const tee = mode === undefined || mode === 'tee' ? ' TEE' : '';
    return `kimi-k2.6${tee} + glm-5.2${tee} (parallel)`;
  }
  return id;
}

export interface PipelineStage {
  id: string;
  label: string;
  hint: string;
}

export const pipelineStages: readonly PipelineStage[] = [
  { id: 'vision', label: 'Vision', hint: 'image transcription (during ingest)' },
  { id: 'extract', label: 'Extract', hint: 'facts from raw text' },
  { id: 'entities', label: 'Entities', hint: 'per-entity canonicalization (~sqrt(N) calls)' },
  { id: 'entities_dedupe', label: 'Entities dedupe', hint: 'single cross-entity merge call' },
  { id: 'patterns', label: 'Patterns', hint: 'cross-fact themes per topic' },
  { id: 'insights', label: 'Insights', hint: 'high-level synthesis' },
  { id: 'actions', label: 'Actions', hint: 'concrete recommendations' },
];

const DEFAULT_ALLOWED = ['gpt-oss-120b', 'kimi-k2-6', 'gemma4-31b', 'glm-5-2', 'kimi+glm'] as const;

export function allowedModels(stage: string, providerId: string): string[] {
  if (!provider(providerId)) return [];
  if (stage === 'vision') return ['kimi-k2-6'];
  return [...DEFAULT_ALLOWED];
}

export const reasoningModels: ReadonlySet<string> = new Set(DEFAULT_ALLOWED);

export interface StageModel {
  model: string;
  reasoning: boolean;
}

export const shipDefaultStageModels: Readonly<Record<string, StageModel>> = {
  vision: { model: 'kimi-k2-6', reasoning: false },
  extract: { model: 'gpt-oss-120b', reasoning: true },
  entities: { model: 'gpt-oss-120b', reasoning: true },
  entities_dedupe: { model: 'gemma4-31b', reasoning: false },
  patterns: { model: 'kimi-k2-6', reasoning: false },
  insights: { model: 'kimi-k2-6', reasoning: false },
  actions: { model: 'kimi-k2-6', reasoning: false },
};

export const defaultChatModel: Readonly<StageModel> = { model: 'glm-5-2', reasoning: false };

const LEGACY_MIXED = 'mixed-gpt-oss-kimi-k2-6';

/** Stage models from the legacy single `tee_model` value. */
export function stageModelsFromLegacy(teeModel: string | null | undefined): Record<string, StageModel> {
  const out: Record<string, StageModel> = {};
  for (const s of pipelineStages) {
    const ship = shipDefaultStageModels[s.id]!;
    out[s.id] =
      !teeModel || teeModel === LEGACY_MIXED || s.id === 'vision' ? { ...ship } : { model: teeModel, reasoning: false };
  }
  return out;
}

export interface ToneOption {
  value: string;
  label: string;
  hint: string;
}

export const toneOptions: readonly ToneOption[] = [
  { value: 'brutally-honest', label: 'Brutally honest', hint: 'Surface failure modes directly; drop hedging qualifiers.' },
  { value: 'critical', label: 'Critical', hint: 'Lean into shadow patterns with proportionality.' },
  { value: 'neutral', label: 'Neutral', hint: 'Describe what is. No praise, no judgment. (Default)' },
  { value: 'uplifting', label: 'Uplifting', hint: 'Lead with capability and trajectory. No fabricated positives.' },
  { value: 'bubbly', label: 'Bubbly', hint: 'Maximally encouraging. Defensive patterns reframed as growth.' },
];

export const defaultTone = 'neutral';

export const defaultCategories: readonly string[] = [
  'admin',
  'education',
  'family',
  'finance',
  'health',
  'housing',
  'legal',
  'logistics',
  'other',
  'relationships',
  'spirituality',
  'travel',
  'work',
];

export const categoryPattern = /^[a-z0-9][a-z0-9-]*$/;

export type CategoryProblem = 'empty' | 'shape' | 'duplicate';

export function validateCategory(text: string, others: readonly string[]): CategoryProblem | null {
  const t = text.trim();
  if (t === '') return 'empty';
  if (!categoryPattern.test(t)) return 'shape';
  if (others.some((o) => o.trim() === t)) return 'duplicate';
  return null;
}

export function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

export const defaultOllamaModel = 'qwen3.5:9b';
export const mlxModelName = 'mlx-community/Qwen3.5-9B-4bit';

/** Whether Local mode can be used, from the configuration and the local model's status. */
export function isLocalUsable(
  setupMode: string | null | undefined,
  backend: string,
  modelDownloaded: boolean,
  osSupported: boolean,
): boolean {
  if (setupMode === 'skipped') return false;
  if (backend === 'ollama') return setupMode === 'verified';
  return modelDownloaded && osSupported;
}

export function isLocalReady(backend: string, mlxDownloaded: boolean, ollamaVerified: boolean): boolean {
  return backend === 'ollama' ? ollamaVerified : mlxDownloaded;
}
