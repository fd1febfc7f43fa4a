// What the onboarding wizard derives from its choices on every render, and what its Finish writes.
// Pure functions, so that the rules are tested without rendering.

import { isLocalReady } from '../../model/providers';
import { isRunMode, type RunMode } from '../../model/modes';
import { UNVERIFIED_KEY_MARK } from '../../components/ProviderKeyEntry';

export type LocalChoice = 'mlx' | 'ollama' | 'skip';
export type CloudChoice = 'setup' | 'skip';

export interface WizardChoices {
  name: string;
  localChoice: LocalChoice;
  /** The stored `local_setup_mode` was "verified". */
  localVerifiedBefore: boolean;
  /** The MLX model is downloaded (the local model status). */
  mlxDownloaded: boolean;
  /** The Ollama environment check ended well. */
  ollamaChecked: boolean;
  cloudChoice: CloudChoice;
  /** The key check of the provider's entry passed. */
  keyVerified: boolean;
  /** A key of the user's own is on file and neither replaced nor being cleared. */
  storedKeyUntouched: boolean;
  /** The program has a built-in key of the service. */
  builtInKey: boolean;
  saving: boolean;
}

export interface WizardDerived {
  nameGiven: boolean;
  localReadyNow: boolean;
  localStepSatisfied: boolean;
  cloudStepSatisfied: boolean;
  localSetUp: boolean;
  cloudSetUp: boolean;
  canFinish: boolean;
  /** The first missing thing, while Finish is not possible and nothing is saving. */
  gateHint: string | null;
}

export const GATE_HINTS = {
  name: 'Enter your name to continue.',
  local: 'Set up or skip local processing.',
  cloud: 'Verify your Private Cloud key or skip this step.',
  somewhere: 'You need at least one of Local or Private Cloud actually set up — a pipeline run has to happen somewhere.',
} as const;

export function deriveWizard(c: WizardChoices): WizardDerived {
  const nameGiven = c.name.trim() !== '';
  const localReadyNow = c.localChoice !== 'skip' && isLocalReady(c.localChoice, c.mlxDownloaded, c.ollamaChecked);
  const localStepSatisfied = c.localChoice === 'skip' || localReadyNow || c.localVerifiedBefore;
  const cloudKeyUsable = c.keyVerified || c.storedKeyUntouched;
  const cloudStepSatisfied = c.cloudChoice === 'skip' || cloudKeyUsable || (c.cloudChoice === 'setup' && c.builtInKey);
  const localSetUp = c.localChoice !== 'skip' && (localReadyNow || c.localVerifiedBefore);
  const cloudSetUp = c.cloudChoice === 'setup' && (cloudKeyUsable || c.builtInKey);
  const canFinish = nameGiven && localStepSatisfied && cloudStepSatisfied && (localSetUp || cloudSetUp) && !c.saving;
  let gateHint: string | null = null;
  if (!canFinish && !c.saving) {
    if (!nameGiven) gateHint = GATE_HINTS.name;
    else if (!localStepSatisfied) gateHint = GATE_HINTS.local;
    else if (!cloudStepSatisfied) gateHint = GATE_HINTS.cloud;
    else gateHint = GATE_HINTS.somewhere;
  }
  return { nameGiven, localReadyNow, localStepSatisfied, cloudStepSatisfied, localSetUp, cloudSetUp, canFinish, gateHint };
}

/** The mode the full form's Finish switches to: Private Cloud first, then Local, else the stored one. */
export function finishMode(c: WizardChoices, d: WizardDerived, storedMode: unknown): RunMode | null {
  if (d.cloudSetUp && c.cloudChoice === 'setup') return 'tee';
  if (c.localChoice !== 'skip' && d.localReadyNow) return 'local';
  return isRunMode(storedMode) ? storedMode : null;
}

/**
 * The configuration patch of the full form's Finish, in the order the keys are written; last, the
 * mark of a key stored without a check that passed (`keyMark`: true sets it, null removes it,
 * undefined leaves it).
 */
export function finishPatch(
  c: WizardChoices,
  provider: string,
  mode: RunMode | null,
  keyMark?: true | null,
): Record<string, unknown> {
  const patch: Record<string, unknown> = {
    subject: c.name.trim(),
    local_setup_mode: c.localChoice === 'skip' ? 'skipped' : 'verified',
  };
  if (c.localChoice !== 'skip') patch['local_backend'] = c.localChoice;
  if (c.cloudChoice === 'setup') patch['tee_provider'] = provider;
  if (mode) patch['mode'] = mode;
  if (keyMark !== undefined) patch[UNVERIFIED_KEY_MARK] = keyMark;
  return patch;
}

/** The easy form's Finish: the name, and Private Cloud on the built-in key. */
export function easyFinishPatch(name: string): Record<string, unknown> {
  return { subject: name.trim(), mode: 'tee', tee_provider: 'tinfoil' };
}
