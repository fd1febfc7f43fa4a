import { describe, expect, it } from 'vitest';
import {
  allowedModels,
  isLocalReady,
  isLocalUsable,
  modelDisplayLabel,
  providerDefaultModel,
  providerDisplayName,
  providerHasModel,
  sameList,
  stageModelsFromLegacy,
  validateCategory,
} from './providers';

describe('providers and models', () => {
  it.each<[string, string | undefined, string]>([
    ['kimi+glm', undefined, 'kimi-k2.6 TEE + glm-5.2 TEE (parallel)'],
    ['kimi+glm', 'tee', 'kimi-k2.6 TEE + glm-5.2 TEE (parallel)'],
    ['kimi+glm', 'local', 'kimi-k2.6 + glm-5.2 (parallel)'],
    ['glm-5-2', 'local', 'glm-5.2 TEE'],
    ['qwen3.5:9b', 'local', 'qwen3.5:9b'],
    ['other', undefined, 'other'],
    ['', undefined, ''],
  ])('label of %s in mode %s', (id, mode, want) => {
    expect(modelDisplayLabel(id, mode)).toBe(want);
  });

  it('names providers and offers their models', () => {
    expect([providerDisplayName('tinfoil').includes('.'), providerDisplayName('ollama'), providerDisplayName('x'), providerDisplayName(undefined)]).toEqual([
      true,
      'ollama',
      'x',
      '',
    ]);
    expect(allowedModels('vision', 'tinfoil')).toEqual(['kimi-k2-6']);
    expect(allowedModels('chatbot', 'tinfoil')).toEqual(['gpt-oss-120b', 'kimi-k2-6', 'gemma4-31b', 'glm-5-2', 'kimi+glm']);
    expect(allowedModels('extract', 'acme')).toEqual([]);
    expect([providerDefaultModel('tinfoil'), providerDefaultModel('acme')]).toEqual(['gpt-oss-120b', null]);
    expect([providerHasModel('tinfoil', 'kimi+glm'), providerHasModel('tinfoil', 'x'), providerHasModel('acme', 'kimi+glm')]).toEqual([
      true,
      false,
      false,
    ]);
  });

  it('maps the legacy single model', () => {
    const glm = stageModelsFromLegacy('glm-5-2');
    expect(glm['vision']).toEqual({ model: 'kimi-k2-6', reasoning: false });
    expect(Object.entries(glm).filter(([k]) => k !== 'vision').every(([, v]) => v.model === 'glm-5-2' && !v.reasoning)).toBe(true);
    for (const v of ['mixed-gpt-oss-kimi-k2-6', '', null]) {
      const m = stageModelsFromLegacy(v);
      expect([m['extract'], m['entities'], m['entities_dedupe']]).toEqual([
        { model: 'gpt-oss-120b', reasoning: true },
        { model: 'gpt-oss-120b', reasoning: true },
        { model: 'gemma4-31b', reasoning: false },
      ]);
    }
  });

  it.each<[string, string[], string | null]>([
    [' Work ', [], 'shape'],
    ['-work', [], 'shape'],
    ['work-', [], null],
    ['work', [' work'], 'duplicate'],
    ['   ', [], 'empty'],
    ['2fa', ['work'], null],
  ])('category %j among %j', (text, others, want) => {
    expect(validateCategory(text, others)).toBe(want);
  });

  it('compares lists exactly', () => {
    expect([sameList(['a'], ['a']), sameList(['a'], [' a']), sameList(['a'], ['a', 'b'])]).toEqual([true, false, false]);
  });

  it.each<[string | null, string, boolean, boolean, boolean]>([
    [null, 'mlx', true, true, true],
    ['skipped', 'mlx', true, true, false],
    ['skipped', 'ollama', false, false, false],
    ['verified', 'ollama', false, false, true],
    [null, 'ollama', true, true, false],
    [null, 'mlx', true, false, false],
    ['verified', 'mlx', false, true, false],
  ])('local usable with set-up %s, backend %s, downloaded %s, supported %s: %s', (setup, backend, dl, os, want) => {
    expect(isLocalUsable(setup, backend, dl, os)).toBe(want);
  });

  it('calls Local ready by backend', () => {
    expect([isLocalReady('ollama', true, false), isLocalReady('mlx', true, false), isLocalReady('mlx', false, true)]).toEqual([false, true, false]);
  });
});
