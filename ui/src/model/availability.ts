// Which run modes are usable, judged from the stored settings, the configuration and the local
// model's status, and the mode to switch to when the one chosen is not usable and the other is.

import { configLocalBackend, configText, type ConfigMap } from './configKeys';
import { type ModeAvailability, type RunMode } from './modes';
import { isLocalUsable } from './providers';

export function judgeAvailability(
  settings: ConfigMap,
  config: ConfigMap,
  status: ConfigMap | null,
  judged: RunMode,
): { availability: ModeAvailability; mode?: RunMode } {
  const setupMode = configText(config, 'local_setup_mode');
  const backend = configLocalBackend(config);
  const osSupported = status?.['os_supported'] === true;
  const downloaded = status?.['downloaded'] === true;
  const localUsable = isLocalUsable(setupMode, backend, downloaded, osSupported);
  const availability: ModeAvailability = {
    teeKeySet: settings['tinfoil_key_set'] === true || settings['bundled_key_set'] === true,
    localUsable,
    localDisabledReason: localUsable
      ? null
      : backend !== 'ollama' && !osSupported
        ? "On-device model isn't available on this system."
        : 'Set up a local model in Settings to enable Local mode.',
  };
  if (judged === 'tee' && !availability.teeKeySet && availability.localUsable) return { availability, mode: 'local' };
  if (judged === 'local' && !availability.localUsable && availability.teeKeySet) return { availability, mode: 'tee' };
  return { availability };
}
