import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { factAnchors, patternAnchors } from './anchors';
import {
  fixtureActions,
  fixtureEntities,
  fixtureFacts,
  fixtureInputs,
  fixtureInsights,
  fixturePatterns,
  fixtureRunId,
  fixtureStats,
} from './fixture';
import { formatFixed2, formatPercent } from './numbers';
import { levelIndex } from './privacy';
import { regenVault } from './regenVault';
import { escapeTags, provenanceLabel, titleWords } from './text';
import { VaultRenderer, actionScore, buildVaultFiles } from './vault';

const goldenDir = join(dirname(fileURLToPath(import.meta.url)), 'golden');

function fixtureFiles(privacyLevel: unknown) {
  return buildVaultFiles({
    factsByTopic: fixtureFacts,
    entitiesPayload: fixtureEntities,
    patternsByTopic: fixturePatterns,
    insightsPayload: fixtureInsights,
    actionsList: fixtureActions.actions,
    stats: fixtureStats,
    runName: fixtureRunId,
    inputs: fixtureInputs,
    privacyLevel,
  });
}

function readTree(dir: string, base = ''): Record<string, string> {
  const out: Record<string, string> = {};
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const rel = base ? `${base}/${e.name}` : e.name;
    if (e.isDirectory()) Object.assign(out, readTree(join(dir, e.name), rel));
    else out[rel] = readFileSync(join(dir, e.name), 'utf8');
  }
  return out;
}

describe('vault notes of one run, against golden files', () => {
  // QUILLMERE_UPDATE_GOLDEN=1 rewrites the golden files from the current renderer.
  it.each(['insights', 'patterns', 'facts', 'raw'])('at level %s', (level) => {
    const files = fixtureFiles(level);
    const dir = join(goldenDir, level);
    if (process.env['QUILLMERE_UPDATE_GOLDEN']) {
      rmSync(dir, { recursive: true, force: true });
      for (const [rel, text] of Object.entries(files)) {
        mkdirSync(dirname(join(dir, rel)), { recursive: true });
        writeFileSync(join(dir, rel), text);
      }
    }
    expect(files).toEqual(readTree(dir));
  });

  it('renders the same files at actions as at insights, and the most private tier for an unknown level', () => {
    const insights = fixtureFiles('insights');
    expect(fixtureFiles('actions')).toEqual(insights);
    for (const level of ['bogus', undefined, null, 3]) expect(fixtureFiles(level)).toEqual(insights);
    expect(levelIndex('raw')).toBe(5);
  });

  it('lists files in layer order with topics and documents in code unit order', () => {
    expect(Object.keys(fixtureFiles('raw'))).toEqual([
      '1-facts/empty_topic.md',
      '1-facts/health.md',
      '1-facts/relationships.md',
      '0-inputs/journal/march.md',
      '0-inputs/notes.md',
      '2-entities/ana.md',
      '2-entities/me.md',
      '3-patterns/health.md',
      '3-patterns/relationships.md',
      '4-insights.md',
      '5-actions.md',
      'index.md',
    ]);
  });

  it('renders a run without outputs as the three always-written files', () => {
    const files = buildVaultFiles({ runName: 'r', stats: { facts: 0 } });
    expect(Object.keys(files)).toEqual(['4-insights.md', '5-actions.md', 'index.md']);
    expect(files['4-insights.md']).toContain('*(no insights detected)*');
    expect(files['5-actions.md']).toContain('*(no actions generated)*');
    expect(files['index.md']!.endsWith('\n')).toBe(true);
  });
});

describe('number formats round half to even on the x100 double', () => {
  it.each([
    [0.125, '0.12'],
    [0.135, '0.14'],
    [0.145, '0.14'],
    [0.625, '0.62'],
    [2.675, '2.68'],
    [-0.125, '-0.12'],
    [-0.001, '0.00'],
    [1, '1.00'],
    [12.3456, '12.35'],
    [undefined, '0.00'],
    ['0.5', '0.00'],
    [Number.NaN, '0.00'],
  ])('formatFixed2(%s) = %s', (v, want) => expect(formatFixed2(v)).toBe(want));

  it.each([
    [0.125, '12'],
    [0.005, '0'],
    [0.015, '2'],
    [0.025, '2'],
    [1, '100'],
    [-0.5, '-50'],
    [-0.001, '0'],
    [null, '0'],
  ])('formatPercent(%s) = %s', (v, want) => expect(formatPercent(v)).toBe(want));
});

describe('text helpers', () => {
  it.each([
    ['mental_health', 'Mental_Health'],
    ['AI', 'Ai'],
    ['', ''],
  ])('titleWords(%s) = %s', (s, want) => expect(titleWords(s)).toBe(want));

  it.each([
    ['relationships', 'fact-2', undefined, 'Relationship Fact 2'],
    ['health', 'recurring-theme-1', undefined, 'Health Recurring Theme 1'],
    ['business', 'fact-1', undefined, 'Business Fact 1'],
    [null, 'cross-domain-2', 'insight', 'Insight Cross Domain 2'],
    [null, 'plain', 'insight', 'plain'],
    [null, '-3', 'insight', '-3'],
  ])('provenanceLabel(%s, %s, %s) = %s', (topic, anchor, word, want) =>
    expect(provenanceLabel(topic, anchor, word)).toBe(want),
  );

  it.each([
    ['a <b>bold</b> c', 'a `<b>`bold`</b>` c'],
    ['`<b>` stays', '`<b>` stays'],
    ['<b>` stays', '<b>` stays'],
    ['<x:y-z attr="1">', '`<x:y-z attr="1">`'],
    ['1 < 2 > 0', '1 < 2 > 0'],
    ['<3 hearts>', '<3 hearts>'],
    ['<a b<c>', '<a b`<c>`'],
  ])('escapeTags(%s) = %s', (s, want) => expect(escapeTags(s)).toBe(want));
});

describe('anchors', () => {
  it('counts facts per type and patterns per normalised kind', () => {
    expect(factAnchors([{ type: 'event' }, { item_type: 'fact' }, { type: 'event' }, {}])).toEqual([
      'event-1',
      'fact-1',
      'event-2',
      'fact-2',
    ]);
    expect(patternAnchors([{ kind: 'Recurring Theme' }, { kind: 'recurring  theme' }, {}])).toEqual([
      'recurring-theme-1',
      'recurring-theme-2',
      'pattern-1',
    ]);
  });
});

describe('renderer details', () => {
  const r = new VaultRenderer({
    insightsPayload: { cross_domain: [{ name: 'a' }], critical: [{ name: 'b' }] },
    runName: 'run',
  });

  it('links insight references by one numbering of both lists', () => {
    expect(r._linkifyInsightRefs('[2] [01] [3] x[1] ([1])')).toBe(
      '[[run/4-insights#^critical-1|2]] [[run/4-insights#^cross-domain-1|1]] [3] x[1] ([[run/4-insights#^cross-domain-1|1]])',
    );
    expect(new VaultRenderer({})._linkifyInsightRefs('[1]')).toBe('[1]');
  });

  it('scores an action from its sub-scores when it has no score', () => {
    expect(actionScore({})).toBe(0);
    expect(actionScore({ score: 0.3, leverage: 1 })).toBe(0.3);
    expect(formatFixed2(actionScore({ regret_reduction: 1, leverage: 1 }))).toBe('0.45');
  });

  it('orders a pattern provenance by weight and prints the product', () => {
    const facts = { t: [{ summary: 'one' }, { summary: 'two' }] };
    const rr = new VaultRenderer({ factsByTopic: facts, privacyLevel: 'facts' });
    const lines = [...rr._walkFactsForPattern('t', { source_facts: [[0, 0.015], [1, 0.125]] }, 1, 0)];
    expect(lines[0]).toMatch(/^- \*\*12% match\*\* {2}\[\[1-facts\/t#\^fact-2\|T Fact 2\]\]: \*"two"\*$/);
    expect(lines[1]).toMatch(/^- \*\*2% match\*\* /);
    expect(lines.filter((l) => l.includes('below the privacy cut'))).toEqual([]);
  });

  it('lists at most 30 facts citing an entity', () => {
    const facts = { t: Array.from({ length: 31 }, (_, i) => ({ summary: `f${i}` })) };
    const refs = Array.from({ length: 31 }, (_, i) => ['t', i]);
    const rr = new VaultRenderer({ factsByTopic: facts, privacyLevel: 'facts' });
    const text = rr.renderEntityFile({ canonical_id: 'x', evidence_fact_refs: refs }, false, [], new Map());
    expect(text.split('\n').filter((l) => l.startsWith('- [[')).length).toBe(30);
    expect(text).toContain('- *(+1 more)*');
  });
});

describe('input annotation', () => {
  function annotate(text: string, spans: [number, number][]): string {
    const facts = { t: spans.map(([o, l]) => ({ summary: 's', evidence: [{ file_path: 'd', file_offset: o, file_length: l }] })) };
    const files = new VaultRenderer({ factsByTopic: facts, inputs: { d: text }, privacyLevel: 'raw' }).renderInputsFiles();
    return files['0-inputs/d.md']!.split('\n').slice(7).join('\n');
  }

  it.each<[string, string, [number, number][], string]>([
    ['citation after closing punctuation', 'See (it.) now', [[5, 2]], 'See (it.) [[1-facts/t#^fact-1|[t/fact-1]]] now ^offset-5'],
    [
      'block id at the end of a last line without line feed',
      'aa\nbb cc',
      [[3, 2]],
      'aa\n\nbb [[1-facts/t#^fact-1|[t/fact-1]]] cc ^offset-3',
    ],
    [
      'two spans ending on one line share one block id',
      'ab cd\nef',
      [
        [0, 2],
        [3, 2],
      ],
      'ab [[1-facts/t#^fact-1|[t/fact-1]]] cd [[1-facts/t#^fact-2|[t/fact-2]]] ^offset-0\n\nef',
    ],
    [
      'equal starts on two lines: the later line takes the offset',
      'ab\ncd\nef',
      [
        [0, 2],
        [0, 5],
        [3, 2],
      ],
      'ab [[1-facts/t#^fact-1|[t/fact-1]]]\n\ncd [[1-facts/t#^fact-2|[t/fact-2]]][[1-facts/t#^fact-3|[t/fact-3]]] ^offset-0\n\nef',
    ],
    ['offsets counted in UTF-16 code units after an emoji', '😀 hi there', [[3, 2]], '😀 hi [[1-facts/t#^fact-1|[t/fact-1]]] there ^offset-3'],
    ['tags in the text are escaped', 'x <i>y</i>', [[0, 1]], 'x [[1-facts/t#^fact-1|[t/fact-1]]] `<i>`y`</i>` ^offset-0'],
  ])('%s', (_name, text, spans, want) => expect(annotate(text, spans)).toBe(want));
});

describe('a document named in bytes that are not UTF-8', () => {
  // "donnerstag \xe4.md": the page has the stray byte as a lone surrogate, which the backend
  // reads back as the byte wherever the page sends it.
  const id = 'donnerstag \udce4';
  const facts = { work: [{ summary: 'Met Ana.', evidence: [{ file_path: id, file_offset: 0, file_length: 8 }] }] };
  const files = buildVaultFiles({ factsByTopic: facts, inputs: { [id]: 'Met Ana.' }, runName: 'r', privacyLevel: 'raw' });

  it('gets its note under its bytes, citing its facts, and every note says U+FFFD for the byte', () => {
    const note = files[`0-inputs/${id}.md`];
    expect(note).toContain('# donnerstag \ufffd\n');
    expect(note).toContain('cited_facts: 1');
    for (const [rel, text] of Object.entries(files)) expect([rel, /[\ud800-\udfff]/.test(text)]).toEqual([rel, false]);
    expect(files['1-facts/work.md']).toContain('donnerstag \ufffd');
  });
});

describe('regenVault', () => {
  const fixtureReads: Record<string, unknown> = {
    read_run_facts_all: fixtureFacts,
    read_run_entities: fixtureEntities,
    read_run_patterns_all: fixturePatterns,
    read_run_insights: fixtureInsights,
    read_run_actions: fixtureActions,
    read_run_preprocessed_inputs: fixtureInputs,
  };

  // The run summary's counts come from the reads.
  it.each(['insights', 'patterns', 'facts', 'raw'])('writes the golden notes of level %s', async (level) => {
    let written: Record<string, unknown> | undefined;
    const invoke = async (cmd: string, args?: object) => {
      if (cmd !== 'write_run_vault') return fixtureReads[cmd];
      written = args as Record<string, unknown>;
      return null;
    };
    await regenVault({ runId: fixtureRunId, invoke, privacyLevel: level });
    const files = written!['files'] as Record<string, string>;
    expect(Object.keys(files)).toEqual(Object.keys(fixtureFiles(level)));
    expect(files).toEqual(readTree(join(goldenDir, level)));
  });

  it('reads six records at once, renders at the level and writes the files', async () => {
    const calls: string[] = [];
    let written: Record<string, unknown> | undefined;
    const invoke = async (cmd: string, args?: object) => {
      calls.push(cmd);
      if (cmd === 'write_run_vault') {
        written = args as Record<string, unknown>;
        return null;
      }
      if (cmd === 'read_run_facts_all') return fixtureFacts;
      return null;
    };
    await regenVault({ runId: 'r1', invoke, privacyLevel: 'facts' });
    expect(calls.slice(0, 6).sort()).toEqual(
      [
        'read_run_actions',
        'read_run_entities',
        'read_run_facts_all',
        'read_run_insights',
        'read_run_patterns_all',
        'read_run_preprocessed_inputs',
      ].sort(),
    );
    expect(written!['runId']).toBe('r1');
    const files = written!['files'] as Record<string, string>;
    expect(Object.keys(files)).toContain('1-facts/health.md');
    expect(files['index.md']).toContain('- **facts**: 4\n- **entities**: 0\n- **relations**: 0');
  });

  it('writes nothing when one of the six reads failed, and rejects with its error', async () => {
    const calls: string[] = [];
    const invoke = async (cmd: string) => {
      calls.push(cmd);
      if (cmd === 'read_run_insights') throw new Error('read "/s/r1/stages/04-insights/phase_1_marker.json": Input/output error');
      return cmd === 'read_run_facts_all' ? fixtureFacts : null;
    };
    await expect(regenVault({ runId: 'r1', invoke, privacyLevel: 'raw' })).rejects.toThrow(
      'read "/s/r1/stages/04-insights/phase_1_marker.json": Input/output error',
    );
    expect(calls).not.toContain('write_run_vault');
  });

  it.each([
    [{ invoke: async () => null }, 'regenVault: runId required'],
    [{ runId: 'r' }, 'regenVault: invoke required'],
  ])('refuses %o', async (args, msg) => {
    await expect(regenVault(args)).rejects.toThrow(msg);
  });

  it('fails with the write error text unchanged', async () => {
    const invoke = async (cmd: string) => {
      if (cmd === 'write_run_vault') throw new Error('remove /v/1-facts: Permission denied');
      return null;
    };
    await expect(regenVault({ runId: 'r', invoke })).rejects.toThrow('remove /v/1-facts: Permission denied');
  });
});
