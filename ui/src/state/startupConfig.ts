// What the stored configuration gives the main screen at start: the staged files, the run aliases,
// the export and import folders, the privacy level and the run mode (Private Cloud where no mode is
// stored and a key is set).

import { asConfig, configNonEmptyText, type ConfigMap } from '../model/configKeys';
import { isRunMode } from '../model/modes';
import { isPrivacyLevel } from '../model/tiers';
import { type MainState } from './mainState';

export function startupPatch(c: ConfigMap, settings: ConfigMap): Partial<MainState> {
  const p: Partial<MainState> = {};
  if (Array.isArray(c['inputs'])) {
    p.inputs = [...new Set(c['inputs'].filter((x): x is string => typeof x === 'string'))];
  }
  const aliases = asConfig(c['run_aliases']);
  if (c['run_aliases'] === aliases) {
    p.runAliases = Object.fromEntries(Object.entries(aliases).filter(([, v]) => typeof v === 'string')) as Record<
      string,
      string
    >;
  }
  const exportDir = configNonEmptyText(c, 'export_dir');
  if (exportDir) p.exportDir = exportDir;
  const importDir = configNonEmptyText(c, 'import_dir');
  if (importDir) p.importDir = importDir;
  if (isPrivacyLevel(c['privacy_level'])) p.privacyLevel = c['privacy_level'];
  if (isRunMode(c['mode'])) p.mode = c['mode'];
  else if (settings['tinfoil_key_set'] === true || settings['bundled_key_set'] === true) p.mode = 'tee';
  return p;
}

/** Settles a read into its value or its failure, so that a failed read is never taken for an empty one. */
export function settled<T>(read: Promise<T>): Promise<{ ok: true; v: T } | { ok: false; e: unknown }> {
  return read.then(
    (v) => ({ ok: true as const, v }),
    (e: unknown) => ({ ok: false as const, e }),
  );
}
