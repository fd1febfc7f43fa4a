// Every configuration key the page reads or writes ("config.json" through get_config and
// update_config, top-level keys only; a null value removes a key), and the readers that turn a
// stored value into what the page uses. A value of the wrong type counts as absent.

export type ConfigMap = Record<string, unknown>;

export interface ConfigKeyInfo {
  key: string;
  /** Only the page reads the key back. */
  pageOnly: boolean;
}

export const CONFIG_KEYS: readonly ConfigKeyInfo[] = [
  { key: 'subject', pageOnly: false },
  { key: 'mode', pageOnly: false },
  { key: 'tee_provider', pageOnly: false },
  { key: 'tee_model', pageOnly: false },
  { key: 'stage_models', pageOnly: false },
  { key: 'chatbot', pageOnly: false },
  { key: 'local_backend', pageOnly: false },
  { key: 'local_setup_mode', pageOnly: true },
  { key: 'local_model', pageOnly: false },
  { key: 'sentiment_bias', pageOnly: false },
  { key: 'categories', pageOnly: false },
  { key: 'llm_cache_enabled', pageOnly: false },
  { key: 'dev_tracing', pageOnly: false },
  { key: 'dev_wire_capture', pageOnly: false },
  { key: 'include_release_candidates', pageOnly: false },
  { key: 'dev_full_prompt_logging', pageOnly: false },
  { key: 'inputs', pageOnly: true },
  { key: 'run_aliases', pageOnly: true },
  { key: 'import_dir', pageOnly: true },
  { key: 'export_dir', pageOnly: true },
  { key: 'privacy_level', pageOnly: true },
  { key: 'tinfoil_key_unverified', pageOnly: true },
];

export function asConfig(value: unknown): ConfigMap {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as ConfigMap) : {};
}

export function configText(c: ConfigMap, key: string): string | null {
  const v = c[key];
  return typeof v === 'string' ? v : null;
}

/** A non-empty text, else null. */
export function configNonEmptyText(c: ConfigMap, key: string): string | null {
  const v = configText(c, key);
  return v ? v : null;
}

/** On only when the stored value is exactly true. */
export function configFlagOn(c: ConfigMap, key: string): boolean {
  return c[key] === true;
}

/** On unless the stored value is exactly false. */
export function configFlagNotOff(c: ConfigMap, key: string): boolean {
  return c[key] !== false;
}

/** The local backend: trimmed and lower-cased, "mlx" when absent. */
export function configLocalBackend(c: ConfigMap): string {
  const v = configText(c, 'local_backend');
  return v === null ? 'mlx' : v.trim().toLowerCase();
}
