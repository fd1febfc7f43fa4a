import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeBridge, installBridge, type FakeBridge } from '../../ipc';
import { fixtureActions, fixtureEntities, fixtureFacts, fixtureInsights, fixturePatterns } from '../../render/fixture';
import { ActionsView, insightRefPieces } from './ActionsView';
import { EntityView } from './EntityView';
import { FactsView } from './FactsView';
import { dotStyle, newestFirst, uiTitle } from './format';
import { InsightsView } from './InsightsView';
import { PatternsView } from './PatternsView';

let fake: FakeBridge;
const nav = vi.fn();

function handlers(over: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  return {
    read_run_facts_for_topic: (a: Record<string, unknown>) => fixtureFacts[a['topic'] as string] ?? [],
    read_run_facts_all: () => fixtureFacts,
    read_run_patterns_for_topic: (a: Record<string, unknown>) => fixturePatterns[a['topic'] as string] ?? [],
    read_run_patterns_all: () => fixturePatterns,
    read_run_entities: () => fixtureEntities,
    read_run_entity: (a: Record<string, unknown>) => fixtureEntities.entities.find((e) => e.canonical_id === a['entityId']) ?? null,
    read_run_insights: () => fixtureInsights,
    read_run_actions: () => fixtureActions,
    ...over,
  };
}

beforeEach(() => {
  nav.mockReset();
  fake = createFakeBridge(handlers());
  installBridge(fake);
});

afterEach(() => {
  cleanup();
  installBridge(null);
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

const qa = (sel: string) => [...document.querySelectorAll<HTMLElement>(sel)];
const texts = (sel: string) => qa(sel).map((e) => e.textContent);

describe('display helpers', () => {
  it.each([
    ['work_life', 'Work Life'],
    ['cross-domain', 'Cross-Domain'],
    ['AI_tools', 'AI Tools'],
    ['', ''],
  ])('uiTitle(%s) = %s', (s, want) => expect(uiTitle(s)).toBe(want));

  it('colours dots red up to 30 %, green at 100 %, grey without a value', () => {
    expect(dotStyle(30)).toEqual({ background: 'hsl(0, 65%, 45%)', opacity: '0.65' });
    expect(dotStyle(65)!.background).toBe('hsl(60, 65%, 45%)');
    expect(dotStyle(100)).toEqual({ background: 'hsl(120, 65%, 45%)', opacity: '1' });
    expect(dotStyle(null)).toBeNull();
  });

  it('orders newest first with undated records last, keeping ties in order', () => {
    const recs = [{ d: '' }, { d: '2026-01-02' }, { d: ' 2026-03-01 ' }, { d: '2026-01-02', x: 1 }];
    expect(newestFirst(recs, (r) => r.d)).toEqual([recs[2], recs[1], recs[3], recs[0]]);
  });

  it('links [N] to one numbering of both insight lists', () => {
    const pieces = insightRefPieces('see [3], [5] and v[2]', 2, 2);
    expect(pieces).toEqual(['see ', { n: 3, label: '[3]', anchor: 'critical-1' }, ', [5] and v[2]']);
  });
});

// A view whose read failed shows what the other reads gave and says that the rest could not be
// read, with the reason, as an alert; once the read answers again the note goes.
describe('a read that failed', () => {
  const failure = 'read "/s/logs/r/stages/03-patterns/patterns/relationships.json": Input/output error';
  it.each([
    ['facts', () => <FactsView runId="r" topic="relationships" refreshTick={0} onNavigate={nav} />, 'read_run_patterns_all'],
    ['patterns', () => <PatternsView runId="r" topic="relationships" refreshTick={0} onNavigate={nav} />, 'read_run_patterns_for_topic'],
    ['insights', () => <InsightsView runId="r" refreshTick={0} onNavigate={nav} />, 'read_run_insights'],
    ['actions', () => <ActionsView runId="r" refreshTick={0} onNavigate={nav} />, 'read_run_actions'],
    ['entity', () => <EntityView runId="r" entityId="ana" refreshTick={0} onNavigate={nav} />, 'read_run_facts_all'],
  ] as const)('in the %s view is said, not shown as nothing there', async (_name, view, cmd) => {
    fake = createFakeBridge(handlers({ [cmd]: () => Promise.reject(new Error(failure)) }));
    installBridge(fake);
    render(view());
    await settle();
    const alerts = qa('[role="alert"]').map((e) => e.textContent);
    expect(alerts).toEqual([`Part of this could not be read and is not shown: ${failure}`]);
  });
});

describe('facts view', () => {
  it('shows the facts newest first, each keeping the anchor of its place in the file', async () => {
    render(<FactsView runId="r" topic="relationships" refreshTick={0} onNavigate={nav} />);
    await settle();
    expect(document.querySelector('.md-h1')!.textContent).toBe('Relationships (3)');
    expect(qa('section').map((s) => s.id)).toEqual(['event-2', 'event-1', 'fact-1']);
    expect(texts('.md-h-num')).toEqual(['1', '2', '3']);
    const meta = texts('.md-meta-line');
    expect(meta[2]).toBe('undated · fact · confidence 1.00');
    expect(meta[1]).toBe('event · confidence 0.80');
  });

  it('links resolved entities, quotes sources and lists citing patterns by weight', async () => {
    render(<FactsView runId="r" topic="relationships" refreshTick={0} onNavigate={nav} />);
    await settle();
    const sec = document.querySelector('section#fact-1')!;
    expect([...sec.querySelectorAll('.prov-root')].map((r) => [r.getAttribute('data-score'), r.getAttribute('title')])).toEqual([
      ['1.00', '100% match'],
      ['0.50', '50% match'],
    ]);
    const first = document.querySelector('section#event-1')!;
    expect(first.querySelector('h2')!.textContent).toContain('[Health]');
    const ana = [...first.querySelectorAll('a.md-wikilink')].find((a) => a.textContent === 'Ana')!;
    fireEvent.click(ana);
    expect(nav).toHaveBeenLastCalledWith({ runId: 'r', relPath: '2-entities/ana.md', anchor: '' });
    const quote = first.querySelector('blockquote a')!;
    expect(quote.getAttribute('title')).toBe('Open journal/march');
    fireEvent.click(quote);
    expect(nav).toHaveBeenLastCalledWith({ runId: 'r', relPath: '0-inputs/journal/march', anchor: 'offset-0' });
  });

  it('shows the empty text for a topic without facts', async () => {
    render(<FactsView runId="r" topic="empty_topic" refreshTick={0} onNavigate={nav} />);
    await settle();
    expect(document.body.textContent).toContain('(No facts yet — extraction in progress or topic empty.)');
  });
});

describe('provenance', () => {
  it('multiplies extraction and match on fact rows and shares evidence weight per file', async () => {
    const facts = {
      t: [
        { summary: 'a1', confidence: 0.8, evidence: [{ file_path: 'a', file_offset: 0, text: 'q' }] },
        { summary: 'a2', evidence: [{ file_path: 'a', file_offset: 5 }] },
        { summary: 'b1', evidence: [{ file_path: 'b', file_offset: 1 }] },
      ],
    };
    const patterns = { t: [{ name: 'P', source_facts: [[0, 0.9], [1, 0.3], [2, 0.4]] }] };
    installBridge(
      createFakeBridge(
        handlers({
          read_run_facts_for_topic: () => facts.t,
          read_run_patterns_for_topic: () => patterns.t,
        }),
      ),
    );
    render(<PatternsView runId="r" topic="t" refreshTick={0} onNavigate={nav} />);
    await settle();
    const rows = qa('.prov-tree .prov-mid');
    expect(rows.map((r) => [r.getAttribute('data-score'), r.title])).toEqual([
      ['0.72', '72% confidence (80% extraction × 90% match)'],
      ['0.40', '40% match'],
      ['0.30', '30% match'],
    ]);
    // a: 0.72 + 0.3, b: 0.4 -> 72 % and 28 %
    expect(document.querySelector('.prov-header')!.textContent).toBe('▼ Provenance: 72% a · 28% b');
  });

  it('gives an action the product of the weights down to its facts', async () => {
    const facts = { t: [{ summary: 'f', evidence: [{ file_path: 'doc', file_offset: 0 }] }] };
    const patterns = { t: [{ name: 'p', source_facts: [[0, 1]] }] };
    const insights = { cross_domain: [{ name: 'i', source_patterns: [['t', 0, 0.5]] }], critical: [] };
    const actions = { actions: [{ recommendation: 'go', source_insights: [['cross_domain', 0, 0.5]] }] };
    installBridge(
      createFakeBridge(
        handlers({
          read_run_facts_all: () => facts,
          read_run_patterns_all: () => patterns,
          read_run_insights: () => insights,
          read_run_actions: () => actions,
        }),
      ),
    );
    render(<ActionsView runId="r" refreshTick={0} onNavigate={nav} />);
    await settle();
    expect(qa('.prov-tree .prov-row').map((r) => r.getAttribute('data-score'))).toEqual(['0.50', '0.25', '0.25']);
    expect(document.querySelector('.prov-header')!.textContent).toContain('100% doc');
    fireEvent.click(qa('.prov-tree .prov-mid')[0]!);
    expect(nav).toHaveBeenLastCalledWith({ runId: 'r', relPath: '1-facts/t.md', anchor: 'fact-1' });
  });

  it('collapses and expands every block from the toolbar, and one block from its toggle', async () => {
    render(<ActionsView runId="r" refreshTick={0} onNavigate={nav} />);
    await settle();
    expect(qa('.prov-tree').length).toBe(2);
    fireEvent.click(qa('.md-toolbar button')[0]!);
    expect(qa('.prov-tree').length).toBe(0);
    fireEvent.click(qa('.md-toolbar button')[1]!);
    fireEvent.click(qa('.prov-toggle')[0]!);
    expect(qa('.prov-toggle').map((t) => t.getAttribute('aria-expanded'))).toEqual(['false', 'true']);
  });
});

describe('insights view', () => {
  it.each([
    [null, ['Insights'], "(Insights stage hasn't run yet.)"],
    [{ cross_domain: [], critical: [] }, ['Insights (0)'], '(no insights detected)'],
  ])('reply %o', async (reply, heads, text) => {
    installBridge(createFakeBridge(handlers({ read_run_insights: () => reply })));
    render(<InsightsView runId="r" refreshTick={0} onNavigate={nav} />);
    await settle();
    expect(texts('.md-h1')).toEqual(heads);
    expect(document.body.textContent).toContain(text);
  });

  it('numbers both lists through and lists citing actions', async () => {
    render(<InsightsView runId="r" refreshTick={0} onNavigate={nav} />);
    await settle();
    expect(qa('section').map((s) => s.id)).toEqual(['cross-domain-1', 'critical-1']);
    expect(texts('.md-h-num')).toEqual(['1', '2']);
    expect(document.querySelector('section#critical-1')!.querySelector('.md-warn')!.textContent).toBe('⚠ 1 hallucinated refs');
    const cited = document.querySelector('section#cross-domain-1')!.querySelector('.md-cited-by .prov-root')!;
    expect(cited.textContent).toBe('Walk with Ana on Sundays [Habit Action]');
  });
});

describe('entity view', () => {
  it('reads relations by from_id/to_id as well as from/to; its own name is plain text', async () => {
    render(<EntityView runId="r" entityId="ana" refreshTick={0} onNavigate={nav} />);
    await settle();
    const items = qa('.md-relations > li');
    expect(items.map((li) => li.textContent!.replace(/see \d+ sources?/, '').trim())).toEqual([
      'Ana is neighbour of Me (confidence 1.00)',
      'Me is friend of Ana (confidence 0.70)',
    ]);
    expect(qa('.md-relations .md-wikilink-self').map((e) => e.textContent)).toEqual(['Ana', 'Ana']);
    expect(qa('.md-relations a.md-wikilink').map((e) => e.textContent)).toEqual(['Me', 'Me']);
  });

  it('caps the facts citing it at 30 rows with a button for the rest', async () => {
    const facts = { t: Array.from({ length: 31 }, (_, i) => ({ summary: `f${i}` })) };
    const entity = { canonical_id: 'x', canonical_name: 'x', evidence_fact_refs: facts.t.map((_, i) => ['t', i]) };
    installBridge(createFakeBridge(handlers({ read_run_entity: () => entity, read_run_facts_all: () => facts })));
    render(<EntityView runId="r" entityId="x" refreshTick={0} onNavigate={nav} />);
    await settle();
    expect(qa('.prov-mid').length).toBe(30);
    const more = qa('button').find((b) => b.textContent === '+1 more')!;
    fireEvent.click(more);
    expect(qa('.prov-mid').length).toBe(31);
  });

  it('shows the waiting text while the entity is not resolved', async () => {
    installBridge(createFakeBridge(handlers({ read_run_entity: () => null })));
    render(<EntityView runId="r" entityId="new_person" refreshTick={0} onNavigate={nav} />);
    await settle();
    expect(texts('.md-h1')).toEqual(['New Person']);
  });
});

describe('reads', () => {
  it('drops a reply that arrives after the topic changed', async () => {
    let release: (v: unknown) => void = () => {};
    installBridge(
      createFakeBridge(
        handlers({
          read_run_facts_for_topic: (a) =>
            a['topic'] === 'slow' ? new Promise((r) => (release = r)) : fixtureFacts['health'],
        }),
      ),
    );
    const view = render(<FactsView runId="r" topic="slow" refreshTick={0} onNavigate={nav} />);
    view.rerender(<FactsView runId="r" topic="health" refreshTick={0} onNavigate={nav} />);
    await settle();
    release(fixtureFacts['relationships']);
    await settle();
    expect(texts('.md-h1')).toEqual(['Health (1)']);
  });
});

describe('long topics', () => {
  it('paint their first sections at once and the rest slice by slice', async () => {
    vi.useFakeTimers();
    try {
      const many = Array.from({ length: 700 }, (_, i) => ({ summary: `f${i}` }));
      installBridge(createFakeBridge(handlers({ read_run_facts_for_topic: () => many })));
      render(<FactsView runId="r" topic="t" refreshTick={0} onNavigate={nav} />);
      await settle();
      expect(qa('section').length).toBe(60);
      for (let i = 0; i < 20; i++) {
        await act(async () => {
          vi.runAllTimers();
        });
      }
      expect(qa('section').length).toBe(700);
      expect(qa('section').at(-1)!.id).toBe('fact-700');
    } finally {
      vi.useRealTimers();
    }
  });

  it('render at once through the anchor a link follows', async () => {
    vi.useFakeTimers();
    try {
      const many = Array.from({ length: 700 }, (_, i) => ({ summary: `f${i}` }));
      installBridge(createFakeBridge(handlers({ read_run_facts_for_topic: () => many })));
      render(<FactsView runId="r" topic="t" refreshTick={0} onNavigate={nav} anchor="fact-650" />);
      await settle();
      expect(qa('section').length).toBeGreaterThanOrEqual(650);
      expect(document.querySelector('section#fact-650')).not.toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
