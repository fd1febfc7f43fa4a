import { afterEach, describe, expect, it } from 'vitest';
import { createFakeBridge, installBridge } from '../../ipc';
import {
  answerPieces,
  clearResolutionCache,
  answerClipboardText,
  listedLabel,
  renumber,
  resolveResource,
  resourceTarget,
  type ChatResource,
} from './citations';

const res = (index: number, kind = 'chunk', record_id = `doc@${index}`, extra: Partial<ChatResource> = {}): ChatResource => ({
  index,
  kind,
  record_id,
  ...extra,
});

afterEach(() => {
  installBridge(null);
  clearResolutionCache();
});

describe('renumbering', () => {
  it('numbers references by first appearance, then uncited resources by index', () => {
    const out = renumber('See [3] and [1], also [3].', [res(1), res(2), res(3)]);
    expect(out.answer).toBe('See [1] and [2], also [1].');
    expect(out.resources.map((r) => [r.index, r.record_id])).toEqual([
      [1, 'doc@3'],
      [2, 'doc@1'],
      [3, 'doc@2'],
    ]);
  });

  it.each([
    ['streaming tail [1', [res(1)], 'streaming tail '],
    ['tail [', [], 'tail '],
    ['word[1] stays, ([2]) counts', [res(2)], 'word[1] stays, ([1]) counts'],
    ['unknown [9] renumbered', [res(1)], 'unknown [1] renumbered'],
    ['no refs', null, 'no refs'],
  ] as const)('%s', (answer, resources, expected) => {
    expect(renumber(answer, resources as ChatResource[] | null).answer).toBe(expected);
  });

  it('links only references that have a resource', () => {
    const d = renumber('A [1] B [5] C', [res(1)]);
    const pieces = answerPieces(d.answer, d.resources);
    expect(pieces.map((p) => ('text' in p ? p.text : `<${p.ref}>`))).toEqual(['A ', '<1>', ' B [2] C']);
  });
});

describe('targets', () => {
  it.each([
    ['chunk', 'notes/a@b.md@1200', { relPath: '0-inputs/notes/a@b.md', anchor: 'offset-1200', chunkOffset: 1200 }],
    ['chunk', 'a.md@ 12 ', { relPath: '0-inputs/a.md', anchor: 'offset-12', chunkOffset: 12 }],
    ['chunk', 'a.md@x1', { relPath: '0-inputs/a.md', anchor: '' }],
    ['chunk', 'a.md@-4', { relPath: '0-inputs/a.md', anchor: '' }],
    ['chunk', 'a.md', null],
    ['document', 'a.md', { relPath: '0-inputs/a.md', anchor: '' }],
    ['fact', 'health:sleep:2', { relPath: '1-facts/health:sleep', anchor: '', topic: 'health:sleep', index: 2 }],
    ['fact', ':2', null],
    ['fact', 'health:1.5', null],
    ['pattern', 'work:', { relPath: '3-patterns/work', anchor: '', topic: 'work', index: 0 }],
    ['insight', 'cross_domain:0', { relPath: '4-insights', anchor: 'cross-domain-1', scope: 'cross_domain', index: 0 }],
    ['insight', 'critical:2', { relPath: '4-insights', anchor: 'critical-3', scope: 'critical', index: 2 }],
    ['insight', 'critical', null],
    ['action', '4', { relPath: '5-actions', anchor: 'action-5', index: 4 }],
    ['action', 'four', null],
    ['entity', 'ana', { relPath: '2-entities/ana', anchor: '' }],
    ['song', 'x', null],
    ['', 'x', null],
  ])('%s %s', (kind, record_id, expected) => {
    expect(resourceTarget({ kind, record_id })).toEqual(expected);
  });
});

describe('resolution', () => {
  it('labels and anchors from the run results, reading each list once per run', async () => {
    const fake = createFakeBridge({
      read_run_facts_for_topic: () => [
        { type: 'event', summary: 'Ran' },
        { type: 'goal', summary: 'Read more' },
        { type: 'event', summary: 'Swam' },
      ],
      read_run_patterns_for_topic: () => [{ kind: 'Recurring  theme', name: '', description: 'Sleep' }],
      read_run_insights: () => ({ cross_domain: [{ name: 'Link' }], critical: [] }),
      read_run_actions: () => ({ actions: [{ recommendation: 'Rest' }] }),
      read_run_entities: () => ({ entities: [{ canonical_id: 'ana', canonical_name: 'Ana' }] }),
    });
    installBridge(fake);
    const cases: [ChatResource, object | null][] = [
      [res(1, 'fact', 'health:2'), { relPath: '1-facts/health', anchor: 'event-2', label: 'fact · health · Swam' }],
      [res(1, 'fact', 'health:7'), { relPath: '1-facts/health', anchor: '', label: 'fact · health:7' }],
      [res(1, 'pattern', 'health:0'), { relPath: '3-patterns/health', anchor: 'recurring-theme-1', label: 'pattern · health · Sleep' }],
      [res(1, 'insight', 'cross_domain:0'), { relPath: '4-insights', anchor: 'cross-domain-1', label: 'insight · Link' }],
      [res(1, 'insight', 'critical:0'), { relPath: '4-insights', anchor: 'critical-1', label: 'insight · critical:0' }],
      [res(1, 'action', '0'), { relPath: '5-actions', anchor: 'action-1', label: 'action · Rest' }],
      [res(1, 'entity', 'ana'), { relPath: '2-entities/ana', anchor: '', label: 'entity · Ana' }],
      [res(1, 'chunk', 'j/mon.md@40'), { relPath: '0-inputs/j/mon.md', anchor: 'offset-40', label: 'chunk · j/mon.md', chunkOffset: 40 }],
      [res(1, 'song', 'x'), null],
    ];
    for (const [r, expected] of cases) expect(await resolveResource(r, 'run-1')).toEqual(expected);
    expect(await resolveResource(res(1, 'fact', 'health:0'), null)).toEqual({
      relPath: '1-facts/health',
      anchor: '',
      label: 'fact · health:0',
    });
    expect(fake.callsOf('read_run_facts_for_topic')).toHaveLength(1);
    expect(fake.callsOf('read_run_insights')).toHaveLength(1);
  });

  it('lands on the anchors the result views give facts and patterns without a type or kind', async () => {
    installBridge(
      createFakeBridge({
        read_run_facts_for_topic: () => [{ item_type: 'habit', summary: 'Walk' }, { summary: 'Slept' }, { summary: 'Ate' }],
        read_run_patterns_for_topic: () => [{ name: 'Loop' }],
      }),
    );
    const anchor = async (kind: string, id: string) => (await resolveResource(res(1, kind, id), 'run-2'))?.anchor;
    expect(await anchor('fact', 'home:0')).toBe('habit-1');
    expect(await anchor('fact', 'home:2')).toBe('fact-2');
    expect(await anchor('pattern', 'home:0')).toBe('pattern-1');
  });

  it('retries a failed read on the next resolution', async () => {
    let fail = true;
    const fake = createFakeBridge({
      read_run_entities: () => {
        if (fail) throw new Error('disk');
        return { entities: [{ canonical_id: 'ana', canonical_name: 'Ana' }] };
      },
    });
    installBridge(fake);
    expect((await resolveResource(res(1, 'entity', 'ana'), 'r'))?.label).toBe('entity · ana');
    fail = false;
    expect((await resolveResource(res(1, 'entity', 'ana'), 'r'))?.label).toBe('entity · Ana');
    expect((await resolveResource(res(1, 'entity', 'ana'), 'r'))?.label).toBe('entity · Ana');
    expect(fake.callsOf('read_run_entities')).toHaveLength(2);
  });
});

describe('labels and copy text', () => {
  it('lists labels with the dot kept between its neighbours and copies with the run and date', () => {
    const r = [res(1, 'fact', 'h:0', { label: 'fact · h · Ran' }), res(2, 'song', 'x')];
    expect(listedLabel(r[0])).toBe('fact\u00a0·\u00a0h\u00a0·\u00a0Ran');
    expect(answerClipboardText('Answer [1]  \n', r, 'Journal', 'Mar 2')).toBe(
      'Answer [1]\n\nResources from your data\nJournal · Mar 2\n[1] fact · h · Ran · Mar 2\n[2] song x · Mar 2',
    );
    expect(answerClipboardText('Answer ', [], 'Journal', '')).toBe('Answer');
    expect(answerClipboardText('A', r.slice(1), '', '')).toBe('A\n\nResources from your data\n[2] song x');
  });
});
