import { describe, expect, it } from 'vitest';
import { defaultCategories } from './providers';
import { buildPatch, categoriesValid, changedKeys, readForm } from './settingsForm';

const noKey = { keySet: false, bundledKeySet: false };
const withKey = { keySet: true, bundledKeySet: false };

describe('reading the stored configuration', () => {
  it('an empty configuration gives the ship defaults with Private Cloud off', () => {
    const f = readForm({}, noKey);
    expect(f).toMatchObject({ name: '', localEnabled: true, backend: 'mlx', cloudEnabled: false, tone: 'neutral', cacheEnabled: true });
    expect(f.categories).toEqual(defaultCategories);
  });

  it.each([
    ['glm-5-2', 'kimi-k2-6', 'glm-5-2', false],
    ['mixed-gpt-oss-kimi-k2-6', 'kimi-k2-6', 'gpt-oss-120b', true],
  ])('a legacy tee_model %s without stage models', (tee, vision, extract, reasoning) => {
    const f = readForm({ tee_model: tee }, withKey);
    expect(f.stageModels['vision']?.model).toBe(vision);
    expect(f.stageModels['extract']).toEqual({ model: extract, reasoning });
  });

  it('a legacy value that is not a provider model is rewritten on the first save', () => {
    const c = { subject: 'A', tee_model: 'mixed-gpt-oss-kimi-k2-6' };
    const p = buildPatch(readForm(c, withKey), c, false);
    expect(p['tee_model']).toBe('gpt-oss-120b');
    expect(Object.keys(p['stage_models'] as object)).toHaveLength(7);
  });

  it('stored stage models win over the legacy value, stage by stage', () => {
    const f = readForm({ tee_model: 'glm-5-2', stage_models: { extract: { model: 'gemma4-31b', reasoning: 1 } } }, withKey);
    expect(f.stageModels['extract']).toEqual({ model: 'gemma4-31b', reasoning: false });
    expect(f.stageModels['insights']?.model).toBe('kimi-k2-6');
  });
});

describe('what a save writes', () => {
  const base = { subject: 'Ann', local_setup_mode: 'verified' };

  it('nothing differs right after reading', () => {
    const c = { ...base, sentiment_bias: 'critical', categories: ['work'], dev_tracing: true, llm_cache_enabled: false };
    expect([...changedKeys(readForm(c, noKey), c, true)]).toEqual([]);
  });

  it.each([
    ['name is trimmed', { name: ' Bo ' }, 'subject', 'Bo'],
    ['disabling Local', { localEnabled: false }, 'local_setup_mode', 'skipped'],
    ['tone', { tone: 'bubbly' }, 'sentiment_bias', 'bubbly'],
    ['cache off', { cacheEnabled: false }, 'llm_cache_enabled', false],
    ['categories back to the defaults remove the key', { categories: [...defaultCategories] }, 'categories', null],
    ['blank category rows are dropped', { categories: ['work', ' home '] }, 'categories', ['work', 'home']],
    ['only logged stages', { promptLogging: { extract: { input: true, output: false }, vision: { input: false, output: false } } }, 'dev_full_prompt_logging', { extract: { input: true, output: false } }],
  ])('%s', (_, change, key, want) => {
    const c = { ...base, categories: ['work'] };
    const f = { ...readForm(c, noKey), ...change };
    const p = buildPatch(f, c, true);
    expect(p[key]).toEqual(want);
  });

  it('cloud keys are written only while Private Cloud is enabled', () => {
    expect(buildPatch(readForm(base, noKey), base, true)).not.toHaveProperty('tee_provider');
    expect(buildPatch(readForm(base, withKey), base, true)).toMatchObject({ tee_provider: 'tinfoil', tee_model: 'gpt-oss-120b' });
  });
});

describe('category list validity', () => {
  it.each([
    [['work', 'family'], true],
    [['work', 'Work'.toLowerCase()], false],
    [['two words'], false],
    [['ok', ''], false],
    [[], false],
  ])('%j -> %s', (rows, ok) => expect(categoriesValid(rows)).toBe(ok));
});
