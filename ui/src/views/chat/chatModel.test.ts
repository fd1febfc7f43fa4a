import { describe, expect, it } from 'vitest';
import { accepts, chatRunTitle, applyEvent, durationText, historyOf, loadConversation, newTurn, type Turn } from './chatModel';

const done = (id: number, extra: Partial<Turn> = {}): Turn => ({ ...newTurn(id, `q${id}`, 1000), status: 'done', a: `a${id}`, ...extra });

describe('event acceptance', () => {
  it.each([
    ['listening to the newest turn, awaited unknown, any turn_id', { localCounter: 2, listening: 2, awaited: null }, { turn_id: 9 }, true],
    ['awaited known and equal', { localCounter: 2, listening: 2, awaited: 5 }, { turn_id: 5 }, true],
    ['an older turn once the awaited id is known', { localCounter: 2, listening: 2, awaited: 5 }, { turn_id: 4 }, false],
    ['no turn_id', { localCounter: 2, listening: 2, awaited: 5 }, {}, true],
    ['after a load, before sending', { localCounter: 3, listening: 0, awaited: null }, {}, false],
    ['an empty conversation', { localCounter: 0, listening: 0, awaited: null }, { event: 'chatbot_bound' }, true],
  ])('%s', (_name, book, payload, expected) => {
    expect(accepts(book, payload)).toBe(expected);
  });
});

describe('applying events', () => {
  const streaming = (): Turn[] => [done(1), newTurn(2, 'q2', 1000)];

  it('streams, searches, finishes with duration, run and resources', () => {
    let ts = streaming();
    for (const p of [
      { event: 'chatbot_thinking' },
      { event: 'chatbot_retrieving', query: 'ana' },
      { event: 'chatbot_chunk', delta: 'Hi ' },
      { event: 'chatbot_chunk', delta: 'there [1]' },
    ])
      ts = applyEvent(ts, p, null, 0).turns;
    expect(ts[1]).toMatchObject({ a: 'Hi there [1]', retrieving: true, lookupLog: ['ana'], thinking: false });
    const fin = applyEvent(ts, { event: 'chatbot_done', resources: [{ index: 1 }], refused: true }, 'run-b', 62500);
    expect(fin.resolve).toBe(true);
    expect(fin.turns[1]).toMatchObject({ status: 'done', runId: 'run-b', refused: true, retrieving: false, durationMs: 61500 });
    expect(applyEvent(ts, { event: 'chatbot_replace' }, null, 0).turns[1].a).toBe('');
  });

  it('errors and stops end only an answer still streaming', () => {
    const died = { event: 'chatbot_error', message: 'the chat process stopped unexpectedly', turn_id: 2 };
    const finished = [done(1), done(2)];
    // A sidecar that dies after the answer finished leaves that answer as it was.
    expect(applyEvent(finished, died, null, 0).turns).toBe(finished);
    expect(applyEvent(finished, { event: 'chatbot_chunk', delta: 'late' }, null, 0).turns).toBe(finished);
    expect(applyEvent(streaming(), died, null, 0).turns[1]).toMatchObject({ status: 'error', error: died.message });
    expect(applyEvent(streaming(), { event: 'chatbot_error' }, null, 0).turns[1].error).toBe('Something went wrong.');
    const partial = applyEvent(streaming(), { event: 'chatbot_chunk', delta: 'part' }, null, 0).turns;
    expect(applyEvent(partial, { event: 'chatbot_stopped' }, null, 0).turns[1]).toMatchObject({ status: 'done', a: 'part' });
    expect(applyEvent([], { event: 'chatbot_chunk', delta: 'x' }, null, 0).turns).toEqual([]);
    expect(applyEvent(finished, { event: 'chatbot_bound', run: 'r' }, null, 0).bound).toBe('r');
  });
});

describe('history and loading', () => {
  it('sends answers with their cited records, but no refused answer', () => {
    const turns = [
      done(1, { resources: [{ index: 1, kind: 'fact', record_id: 'h:0', label: 'x' }] }),
      done(2, { refused: true }),
      { ...newTurn(3, 'q3', 0), status: 'error' as const, a: 'partial' },
    ];
    expect(historyOf(turns)).toEqual([
      { role: 'user', content: 'q1' },
      { role: 'assistant', content: 'a1', cited_refs: [{ kind: 'fact', record_id: 'h:0' }] },
      { role: 'user', content: 'q2' },
      { role: 'user', content: 'q3' },
      { role: 'assistant', content: 'partial' },
    ]);
  });

  it('resumes only the last streaming turn, and only with resume', () => {
    const stored = { open: true, turns: [newTurn(1, 'a', 5), { ...newTurn(2, 'b', 6), a: 'half', resources: [] }] };
    const resumed = loadConversation(stored, true);
    expect(resumed.open).toBe(true);
    expect(resumed.turns[0].status).toBe('done');
    expect(resumed.resumed).toMatchObject({ id: 2, status: 'streaming', a: '', resources: null, ts: 6 });
    const switched = loadConversation(stored, false);
    expect(switched.resumed).toBeNull();
    expect(switched.turns.map((t) => t.status)).toEqual(['done', 'done']);
    expect(loadConversation([done(1)], true)).toMatchObject({ open: false, turns: [{ id: 1 }] });
    expect(loadConversation('junk', true).turns).toEqual([]);
  });

  it.each([
    [61500, '1m 2s'],
    [400, '1s'],
    [120000, '2m'],
    [0, '<1s'],
    [null, '<1s'],
    [59400, '59s'],
  ])('duration %s ms reads %s', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });
});

describe('source run titles', () => {
  const row = (label: string) => ({ run_id: '2026-12-13T07-46-42Z-qxyj', label, short_id: 'qxyj' });
  it.each([
    ['a raw run id is replaced by the short id', row('2026-12-13T07-46-42Z-qxyj'), 'qxyj', 'Run #qxyj'],
    ['a folder name ending in the short id too', row('2026-12-13T07-46-42Z_qxyj'), 'qxyj', 'Run #qxyj'],
    ['a mode repeated in brackets reads once', row('Local (local)'), 'qxyj', 'Local · #qxyj'],
    ['an alias is shown as written', row('garden.md'), 'Trip', 'garden.md · Trip'],
    ['a label of its own keeps its brackets', row('Notes (2024)'), '', 'Notes (2024)'],
    ['nothing to name it by', row(''), '', 'Run'],
  ])('%s', (_name, r, named, want) => {
    expect(chatRunTitle(r, named)).toBe(want);
  });
});
