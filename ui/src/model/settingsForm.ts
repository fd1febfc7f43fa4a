// The Settings dialog's form: reading it from the stored configuration, deciding whether it
// differs from what is stored, and the patch a save writes.

import { asConfig, configFlagNotOff, configFlagOn, configLocalBackend, configNonEmptyText, configText, type ConfigMap } from './configKeys';
import {
  defaultCategories,
  defaultChatModel,
  defaultOllamaModel,
  defaultProviderId,
  defaultTone,
  pipelineStages,
  providerDefaultModel,
  providerHasModel,
  providerTable,
  sameList,
  shipDefaultStageModels,
  stageModelsFromLegacy,
  toneOptions,
  validateCategory,
  type StageModel,
} from './providers';

export type PromptLogging = Record<string, { input: boolean; output: boolean }>;

export interface SettingsForm {
  name: string;
  localEnabled: boolean;
  backend: string;
  ollamaModel: string;
  cloudEnabled: boolean;
  provider: string;
  teeModel: string;
  stageModels: Record<string, StageModel>;
  chatModel: StageModel;
  tone: string;
  categories: string[];
  cacheEnabled: boolean;
  promptLogging: PromptLogging;
  devTracing: boolean;
  wireCapture: boolean;
  releaseCandidates: boolean;
}

export interface KeyFlags {
  /** The key is on file (settings record). */
  keySet: boolean;
  bundledKeySet: boolean;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function stageEntry(v: unknown): StageModel | null {
  if (!isObject(v) || typeof v['model'] !== 'string' || v['model'] === '') return null;
  return { model: v['model'], reasoning: v['reasoning'] === true };
}

export function readTone(c: ConfigMap): string {
  const t = configText(c, 'sentiment_bias');
  return t && toneOptions.some((o) => o.value === t) ? t : defaultTone;
}

export function readCategories(c: ConfigMap): string[] {
  const v = c['categories'];
  if (Array.isArray(v)) {
    const rows = v.filter((x): x is string => typeof x === 'string').map((x) => x.trim().toLowerCase()).filter((x) => x);
    if (rows.length) return rows;
  }
  return [...defaultCategories];
}

export function emptyPromptLogging(): PromptLogging {
  return Object.fromEntries(pipelineStages.map((s) => [s.id, { input: false, output: false }]));
}

export function readPromptLogging(c: ConfigMap): PromptLogging {
  const out = emptyPromptLogging();
  const v = c['dev_full_prompt_logging'];
  if (isObject(v)) {
    for (const s of pipelineStages) {
      const e = v[s.id];
      if (isObject(e)) out[s.id] = { input: e['input'] === true, output: e['output'] === true };
    }
  }
  return out;
}

/** The stages of a stored `stage_models` object that name a model; null when it is no object. */
function stageModelsObject(c: ConfigMap): Record<string, StageModel> | null {
  const sm = c['stage_models'];
  if (!isObject(sm)) return null;
  const out: Record<string, StageModel> = {};
  for (const s of pipelineStages) {
    const e = stageEntry(sm[s.id]);
    if (e) out[s.id] = e;
  }
  return out;
}

/** The stage models the configuration stands for; null when it names none. */
function storedStageModels(c: ConfigMap): Record<string, StageModel> | null {
  const own = stageModelsObject(c);
  if (own && Object.keys(own).length) return own;
  const legacy = configNonEmptyText(c, 'tee_model');
  return legacy ? stageModelsFromLegacy(legacy) : null;
}

/** The stage models a comparison uses: a stored object as is (a missing stage has no model). */
function comparedStageModels(c: ConfigMap): Record<string, StageModel> {
  const own = stageModelsObject(c);
  if (own) return own;
  const legacy = configNonEmptyText(c, 'tee_model');
  return legacy ? stageModelsFromLegacy(legacy) : { ...shipDefaultStageModels };
}

function storedChat(c: ConfigMap): StageModel {
  return stageEntry(c['chatbot']) ?? { ...defaultChatModel };
}

export function readForm(config: unknown, keys: KeyFlags): SettingsForm {
  const c = asConfig(config);
  const providerId = (configText(c, 'tee_provider') ?? '').trim();
  const provider = Object.hasOwn(providerTable, providerId) ? providerId : defaultProviderId;
  const teeModel = (configText(c, 'tee_model') ?? '').trim();
  const ship = Object.fromEntries(Object.entries(shipDefaultStageModels).map(([k, v]) => [k, { ...v }]));
  return {
    name: configText(c, 'subject') ?? '',
    localEnabled: configText(c, 'local_setup_mode') !== 'skipped',
    backend: configLocalBackend(c) === 'ollama' ? 'ollama' : 'mlx',
    ollamaModel: (configText(c, 'local_model') ?? '').trim() || defaultOllamaModel,
    cloudEnabled: keys.keySet || keys.bundledKeySet,
    provider,
    teeModel: teeModel && providerHasModel(provider, teeModel) ? teeModel : (providerDefaultModel(provider) ?? ''),
    stageModels: { ...ship, ...(storedStageModels(c) ?? {}) },
    chatModel: storedChat(c),
    tone: readTone(c),
    categories: readCategories(c),
    cacheEnabled: configFlagNotOff(c, 'llm_cache_enabled'),
    promptLogging: readPromptLogging(c),
    devTracing: configFlagOn(c, 'dev_tracing'),
    wireCapture: configFlagOn(c, 'dev_wire_capture'),
    releaseCandidates: configFlagOn(c, 'include_release_candidates'),
  };
}

export function categoriesValid(rows: readonly string[]): boolean {
  return rows.length > 0 && rows.every((r, i) => validateCategory(r, rows.filter((_, j) => j !== i)) === null);
}

/** The setup mode a save writes: "skipped", "verified" once Local is ready, else the stored one. */
export function setupModeToWrite(form: SettingsForm, c: ConfigMap, localReadyNow: boolean): string | null {
  if (!form.localEnabled) return 'skipped';
  if (localReadyNow) return 'verified';
  return configText(c, 'local_setup_mode');
}

function sameStage(a: StageModel | undefined, b: StageModel | undefined): boolean {
  return (a?.model ?? null) === (b?.model ?? null) && (a?.reasoning ?? false) === (b?.reasoning ?? false);
}

/** Each stored setting the form differs in, by configuration key. */
export function changedKeys(form: SettingsForm, config: unknown, localReadyNow: boolean): Set<string> {
  const c = asConfig(config);
  const out = new Set<string>();
  if (form.name.trim() !== (configText(c, 'subject') ?? '')) out.add('subject');
  if (setupModeToWrite(form, c, localReadyNow) !== configText(c, 'local_setup_mode')) out.add('local_setup_mode');
  if (form.localEnabled && form.backend === 'ollama' && form.ollamaModel.trim() !== (configText(c, 'local_model') ?? defaultOllamaModel))
    out.add('local_model');
  if (form.backend !== configLocalBackend(c)) out.add('local_backend');
  if (form.cloudEnabled) {
    if (form.provider !== configText(c, 'tee_provider') || form.teeModel !== configText(c, 'tee_model')) out.add('tee');
    const stored = comparedStageModels(c);
    if (pipelineStages.some((s) => !sameStage(form.stageModels[s.id], stored[s.id]))) out.add('stage_models');
  }
  if (!sameStage(form.chatModel, storedChat(c))) out.add('chatbot');
  if (form.tone !== readTone(c)) out.add('sentiment_bias');
  if (form.cacheEnabled !== configFlagNotOff(c, 'llm_cache_enabled')) out.add('llm_cache_enabled');
  if (form.devTracing !== configFlagOn(c, 'dev_tracing')) out.add('dev_tracing');
  if (form.wireCapture !== configFlagOn(c, 'dev_wire_capture')) out.add('dev_wire_capture');
  if (form.releaseCandidates !== configFlagOn(c, 'include_release_candidates')) out.add('include_release_candidates');
  const logged = readPromptLogging(c);
  if (pipelineStages.some((s) => form.promptLogging[s.id]?.input !== logged[s.id]?.input || form.promptLogging[s.id]?.output !== logged[s.id]?.output))
    out.add('dev_full_prompt_logging');
  if (!sameList(form.categories, readCategories(c))) out.add('categories');
  return out;
}

/** The `update_config` patch of a save. */
export function buildPatch(form: SettingsForm, config: unknown, localReadyNow: boolean): ConfigMap {
  const c = asConfig(config);
  const changed = changedKeys(form, c, localReadyNow);
  const patch: ConfigMap = { subject: form.name.trim() };
  if (changed.has('local_setup_mode')) patch['local_setup_mode'] = setupModeToWrite(form, c, localReadyNow);
  if (changed.has('local_model')) patch['local_model'] = form.ollamaModel.trim();
  if (changed.has('local_backend')) patch['local_backend'] = form.backend;
  if (form.cloudEnabled) {
    patch['tee_provider'] = form.provider;
    patch['tee_model'] = form.teeModel;
    const sm: Record<string, StageModel> = {};
    for (const s of pipelineStages) {
      const e = form.stageModels[s.id];
      if (e?.model) sm[s.id] = { model: e.model, reasoning: e.reasoning === true };
    }
    patch['stage_models'] = sm;
  }
  if (changed.has('chatbot')) patch['chatbot'] = { ...form.chatModel };
  for (const k of ['sentiment_bias', 'llm_cache_enabled', 'dev_tracing', 'dev_wire_capture', 'include_release_candidates'] as const) {
    if (!changed.has(k)) continue;
    patch[k] = {
      sentiment_bias: form.tone,
      llm_cache_enabled: form.cacheEnabled,
      dev_tracing: form.devTracing,
      dev_wire_capture: form.wireCapture,
      include_release_candidates: form.releaseCandidates,
    }[k];
  }
  if (changed.has('dev_full_prompt_logging')) {
    patch['dev_full_prompt_logging'] = Object.fromEntries(
      Object.entries(form.promptLogging).filter(([, v]) => v.input || v.output),
    );
  }
  if (changed.has('categories')) {
    const rows = form.categories.map((r) => r.trim()).filter((r) => r);
    patch['categories'] = sameList(rows, defaultCategories) ? null : rows;
  }
  return patch;
}
