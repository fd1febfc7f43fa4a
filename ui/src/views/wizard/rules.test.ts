import { describe, expect, it } from 'vitest';
import { deriveWizard, easyFinishPatch, finishMode, finishPatch, GATE_HINTS, type WizardChoices } from './rules';

const base: WizardChoices = {
  name: 'Ann',
  localChoice: 'mlx',
  localVerifiedBefore: false,
  mlxDownloaded: false,
  ollamaChecked: false,
  cloudChoice: 'setup',
  keyVerified: false,
  storedKeyUntouched: false,
  builtInKey: false,
  saving: false,
};

describe('what the wizard derives', () => {
  // name, changes, can finish, gate hint
  it.each<[string, Partial<WizardChoices>, boolean, string | null]>([
    ['a blank name blocks first', { name: '   ', mlxDownloaded: true }, false, GATE_HINTS.name],
    ['MLX picked but not downloaded', {}, false, GATE_HINTS.local],
    ['Local skipped, key not verified', { localChoice: 'skip' }, false, GATE_HINTS.cloud],
    ['both skipped: something must be set up', { localChoice: 'skip', cloudChoice: 'skip' }, false, GATE_HINTS.somewhere],
    ['MLX downloaded, cloud skipped', { mlxDownloaded: true, cloudChoice: 'skip' }, true, null],
    ['the MLX download does not count for Ollama', { localChoice: 'ollama', mlxDownloaded: true, cloudChoice: 'skip' }, false, GATE_HINTS.local],
    ['Ollama checked', { localChoice: 'ollama', ollamaChecked: true, cloudChoice: 'skip' }, true, null],
    ['a stored verified set-up counts for any backend', { localChoice: 'ollama', localVerifiedBefore: true, cloudChoice: 'skip' }, true, null],
    ['Local skipped, key verified', { localChoice: 'skip', keyVerified: true }, true, null],
    ['Local skipped, stored key untouched', { localChoice: 'skip', storedKeyUntouched: true }, true, null],
    ['Local skipped, built-in key with cloud set up', { localChoice: 'skip', builtInKey: true }, true, null],
    ['the built-in key does not count once cloud is skipped', { localChoice: 'skip', cloudChoice: 'skip', builtInKey: true }, false, GATE_HINTS.somewhere],
    ['nothing while saving, and no hint', { mlxDownloaded: true, cloudChoice: 'skip', saving: true }, false, null],
  ])('%s', (_n, change, canFinish, hint) => {
    const d = deriveWizard({ ...base, ...change });
    expect([d.canFinish, d.gateHint]).toEqual([canFinish, hint]);
  });

  it('tells the steps apart from what is set up', () => {
    const skipped = deriveWizard({ ...base, localChoice: 'skip', cloudChoice: 'skip' });
    expect([skipped.localStepSatisfied, skipped.cloudStepSatisfied, skipped.localSetUp, skipped.cloudSetUp]).toEqual([true, true, false, false]);
    const ready = deriveWizard({ ...base, mlxDownloaded: true, keyVerified: true });
    expect([ready.localReadyNow, ready.localSetUp, ready.cloudSetUp]).toEqual([true, true, true]);
    const before = deriveWizard({ ...base, localVerifiedBefore: true });
    expect([before.localReadyNow, before.localSetUp]).toEqual([false, true]);
  });
});

describe('what Finish writes', () => {
  it.each<[string, Partial<WizardChoices>, unknown, string | null]>([
    ['Private Cloud set up wins', { mlxDownloaded: true, keyVerified: true }, 'local', 'tee'],
    ['Local ready now, cloud skipped', { mlxDownloaded: true, cloudChoice: 'skip' }, 'tee', 'local'],
    ['only verified before: the stored mode stays', { localVerifiedBefore: true, cloudChoice: 'skip' }, 'tee', 'tee'],
    ['an invalid stored mode gives none', { localVerifiedBefore: true, cloudChoice: 'skip' }, 'cloud', null],
  ])('mode: %s', (_n, change, stored, mode) => {
    const c = { ...base, ...change };
    expect(finishMode(c, deriveWizard(c), stored)).toBe(mode);
  });

  it('writes the patch keys in order, leaving out what was skipped', () => {
    const c = { ...base, name: '  Ann Lee ', mlxDownloaded: true };
    expect(Object.entries(finishPatch(c, 'tinfoil', 'tee'))).toEqual([
      ['subject', 'Ann Lee'],
      ['local_setup_mode', 'verified'],
      ['local_backend', 'mlx'],
      ['tee_provider', 'tinfoil'],
      ['mode', 'tee'],
    ]);
    expect(finishPatch({ ...c, localChoice: 'skip', cloudChoice: 'skip' }, 'tinfoil', null)).toEqual({
      subject: 'Ann Lee',
      local_setup_mode: 'skipped',
    });
    expect(easyFinishPatch(' Bo ')).toEqual({ subject: 'Bo', mode: 'tee', tee_provider: 'tinfoil' });
  });
});
