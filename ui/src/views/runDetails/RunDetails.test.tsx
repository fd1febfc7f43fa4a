import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installFakeBackend, run, uninstallFakeBackend, type FakeBackend } from '../../testing/fakeBackend';
import { callTableHandlers } from '../../testing/callTableModel';
import { type Run } from '../../model/runDisplay';
import { forgetAbortedDurations, type LlmCall, type LlmStats } from './callStats';
import { NO_CALLS_HINT, RunDetails, runDetailsTitle } from './RunDetails';

let fake: FakeBackend;
let stats: LlmStats | null;

function call(call_id: string, fields: Partial<LlmCall> = {}): LlmCall {
  return { call_id, stage: 'extract', category: 'extract/default', model: 'm', outcome: 'success', success: true, ...fields };
}

async function show(r: Run | null, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  fake = installFakeBackend({ ...callTableHandlers(() => stats), ...handlers });
  const onClose = vi.fn();
  const view = render(<RunDetails runId={r?.run_id ?? 'r-x'} run={r} nowMs={Date.parse('2026-01-01T10:01:05Z')} onClose={onClose} />);
  await act(() => flush(10));
  return { onClose, view };
}

const rowOf = (id: string) => document.querySelector<HTMLElement>(`tr.run-details-call-row[data-call-id="${id}"]`)!;
const rowIds = () => [...document.querySelectorAll<HTMLElement>('tr.run-details-call-row')].map((r) => r.dataset['callId']);
const hint = () => screen.queryByTestId('run-details-hint')?.textContent ?? null;

beforeEach(() => {
  forgetAbortedDurations();
  stats = { per_stage: {}, calls: [] };
});
afterEach(() => {
  cleanup();
  uninstallFakeBackend();
  vi.useRealTimers();
});

describe('title, hints and summary', () => {
  it.each<[string, Partial<Run> | null, string]>([
    ['finished run', { short_id: 'ab12', status: 'completed', duration_ms: 61_000 }, 'Run details — #ab12 — completed · 1m1s'],
    ['running, elapsed from its start', { short_id: 'ab12', status: 'running', created_at: '2026-01-01T09:00:00Z' }, 'Run details — #ab12 — [RUNNING] · Elapsed: 1h 1m 5s'],
    ['running with a duration', { short_id: 'ab12', status: 'running', duration_ms: 3_600_000 }, 'Run details — #ab12 — [RUNNING] · Elapsed: 1h 0m 0s'],
    ['no status, no duration', { short_id: '', status: '' }, 'Run details — #r-1 — ? · —'],
    ['no row', null, 'Run details — r-1'],
  ])('%s', (_name, fields, want) => {
    const r = fields ? ({ run_id: 'r-1', ...fields } as Run) : null;
    expect(runDetailsTitle('r-1', r, Date.parse('2026-01-01T10:01:05Z'))).toBe(want);
  });

  it('shows only the summary and the hint for a run without a call log', async () => {
    stats = null;
    await show(run({ provider: 'tinfoil' }));
    expect(hint()).toBe(NO_CALLS_HINT);
    expect(screen.getByText(/No run_config recorded/).textContent).toBe('No run_config recorded (older run). provider=tinfoil model=?');
    expect(document.querySelector('.cache-summary-line')).toBeNull();
    expect(document.querySelector('table.run-details-call-table')).toBeNull();
  });

  it('lists the routing and the run facts from run_config', async () => {
    const r = run({
      run_config: {
        stage_models: { extract: 'glm-5-2', insights: 'kimi-k2-6', bogus: 'x' },
        stage_reasoning: { insights: true },
        temperature: 0.25,
        pipeline_git_sha: 'ABCDEF0123456789',
        llm_cache_enabled: false,
        bundle_mode: false,
        subject_resolution: { canonical_id: 'ann', source: 'config' },
      },
    });
    await show(r);
    const routing = [...document.querySelectorAll('.run-details-routing tbody tr')].map((tr) => [tr.className, tr.textContent]);
    expect(routing).toEqual([
      ['', 'extractglm-5-2off0.3'],
      ['reasoning-on', 'insightskimi-k2-6ON0.3'],
    ]);
    const facts = [...document.querySelectorAll('.run-details-fact')].map((f) => f.textContent);
    expect(facts).toEqual(['Pipeline gitabcdef01', 'LLM cachebypass', 'Bundle modeno', 'Subjectann (config)']);
    expect(document.querySelector('.cache-summary-line')!.className).toContain('bypassed');
  });

  it('shows a failed read under the title and keeps the tables', async () => {
    stats = { per_stage: { extract: { calls_total: 2, calls_cached: 1 } }, calls: [call('a')] };
    await show(run());
    expect(document.querySelector('.cache-summary-line')!.textContent).toBe('Cache: 1 of 2 calls served from cache (50% hit rate)');
    fake.handlers.set('read_run_call_table', () => {
      throw new Error('bad log');
    });
    await act(async () => {
      fake.emit('llm-cache-changed', null);
      await flush();
    });
    expect(hint()).toBe('Failed to load stats: bad log');
    expect(rowIds()).toEqual(['a']);
  });

  it('closes on the buttons, the backdrop and Escape, but not on a click inside', async () => {
    const { onClose } = await show(run());
    fireEvent.click(screen.getByText('Per-stage summary'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByLabelText('Close'));
    fireEvent.click(screen.getByText('Close', { selector: 'button.btn-primary' }));
    fireEvent.click(document.querySelector('.modal-backdrop')!);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(4);
  });
});

describe('per-call table', () => {
  it('expands a chain of three in place and shows the middle try as 2 of 3', async () => {
    stats = {
      calls: [
        call('a', { success: false, outcome: 'timeout (load)' }),
        call('a-r1', { retry_of_call_id: 'a', success: false, outcome: 'failed (other)' }),
        call('a-r2', { retry_of_call_id: 'a-r1', outcome: 'success_sampled' }),
        call('b'),
      ],
    };
    await show(run());
    expect(screen.getByText('Per-call (4 calls, 2 chains)')).toBeTruthy();
    const leaf = rowOf('a-r2');
    expect(leaf.textContent!.startsWith('⚠▸ a-r2 (try 3)')).toBe(true);
    // The row is named by its cells, not by a click hint; it heads a chain one level down.
    expect(leaf.title).toBe('');
    expect(leaf.querySelector('.run-details-twirl')!.getAttribute('title')).toBe('Expand 3 attempts (click, Right or Space)');
    expect([leaf.getAttribute('aria-level'), leaf.getAttribute('aria-expanded')]).toEqual(['1', 'false']);
    expect(rowOf('b').querySelector('.run-details-warn')).toBeNull();
    fireEvent.click(leaf);
    expect(rowIds()).toEqual(['a-r2', 'a-r1', 'a', 'b']);
    expect(rowOf('a-r1').className).toContain('chain-ancestor');
    expect(rowOf('a-r1').getAttribute('aria-level')).toBe('2');
    expect(leaf.getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(rowOf('a-r1').querySelector('button[aria-label="Expand details"]')!);
    await act(() => flush());
    const detail = document.querySelector('.run-details-call-detail-row')!;
    const pairs = Object.fromEntries([...detail.querySelectorAll('.run-details-detail-pair')].map((p) => [p.querySelector('dt')!.textContent, p.querySelector('dd')!.textContent]));
    expect(pairs['attempt']).toBe('2 of 3');
    expect(pairs['retry_of_call_id']).toBe('a');
    expect(pairs['provider']).toBe('—');
    // Clicking an ancestor row does not fold the chain.
    fireEvent.click(rowOf('a'));
    expect(rowIds()).toEqual(['a-r2', 'a-r1', 'a', 'b']);
    fireEvent.click(rowOf('a-r2'));
    expect(rowIds()).toEqual(['a-r2', 'b']);
  });

  it('folds the embeddings into one group row that opens on a click', async () => {
    stats = {
      calls: [
        call('x'),
        ...Array.from({ length: 12 }, (_, i) =>
          call(`e${i}`, { stage: 'embeddings', model: 'glm-5-2', success: i < 10, outcome: i < 10 ? 'success' : 'failed (other)', prompt_tokens: 1000 }),
        ),
      ],
    };
    await show(run());
    const group = rowOf('__embeddings_parent__');
    expect([...group.querySelectorAll('td')].slice(0, 5).map((td) => td.textContent)).toEqual([
      '▸ embeddings (12)',
      'embeddings',
      '—',
      'glm-5.2 TEE',
      `10 passed / 2 failed · ${(12000).toLocaleString()} tok`,
    ]);
    expect(group.querySelector('.run-details-twirl')!.getAttribute('title')).toBe('Expand 12 embedding calls (click, Right or Space)');
    expect(rowIds()).toEqual(['x', '__embeddings_parent__']);
    fireEvent.click(group);
    await act(() => flush());
    expect(rowIds()).toHaveLength(14);
    expect(rowOf('__embeddings_parent__').getAttribute('aria-expanded')).toBe('true');
    // The embedding calls are the group's children in the tree grid; the other calls stay on top.
    const levels = (ids: string[]) => ids.map((id) => rowOf(id).getAttribute('aria-level'));
    expect(levels(['x', '__embeddings_parent__', 'e0', 'e11'])).toEqual(['1', '1', '2', '2']);
  });

  it('keeps the group\'s children together under it when other calls came between them', async () => {
    stats = {
      calls: [
        call('x'),
        call('e0', { stage: 'embeddings' }),
        call('y'),
        call('e1', { stage: 'embeddings', success: false, outcome: 'timeout (load)' }),
        call('e1-r1', { stage: 'embeddings', retry_of_call_id: 'e1' }),
        call('z'),
      ],
    };
    await show(run());
    expect(rowIds()).toEqual(['x', '__embeddings_parent__', 'y', 'z']);
    fireEvent.click(rowOf('__embeddings_parent__'));
    await act(() => flush());
    fireEvent.click(rowOf('e1-r1'));
    const ids = ['x', '__embeddings_parent__', 'e0', 'e1-r1', 'e1', 'y', 'z'];
    expect(rowIds()).toEqual(ids);
    expect(ids.map((id) => rowOf(id).getAttribute('aria-level'))).toEqual(['1', '1', '2', '2', '3', '1', '1']);
  });

  it('puts an embedding call\'s earlier tries one level below it, under the group', async () => {
    stats = {
      calls: [
        call('x'),
        call('e0', { stage: 'embeddings', success: false, outcome: 'timeout (load)' }),
        call('e0-r1', { stage: 'embeddings', retry_of_call_id: 'e0' }),
      ],
    };
    await show(run());
    fireEvent.click(rowOf('__embeddings_parent__'));
    await act(() => flush());
    fireEvent.click(rowOf('e0-r1'));
    expect(rowIds()).toEqual(['x', '__embeddings_parent__', 'e0-r1', 'e0']);
    expect(['x', '__embeddings_parent__', 'e0-r1', 'e0'].map((id) => rowOf(id).getAttribute('aria-level'))).toEqual(['1', '1', '2', '3']);
  });

  it('shows durations, the growing wait of a pending call, and none for a cached one', async () => {
    stats = {
      calls: [
        call('p', { outcome: 'pending', success: null, duration_ms: 61_000 }),
        call('q', { outcome: 'pending', success: null, duration_ms: 5000, ttft_ms: 999 }),
        call('h', { cached: true, ttft_ms: 5, duration_ms: 1499 }),
      ],
    };
    await show(run({ status: 'completed' }));
    const cells = (id: string) => [...rowOf(id).querySelectorAll('td')].map((td) => td.textContent);
    expect(cells('p').slice(8, 10)).toEqual(['1m1s…', '1m1s']);
    expect(cells('q').slice(8, 10)).toEqual(['999ms', '5s']);
    expect(cells('h').slice(8, 11)).toEqual(['—', '1s', 'yes']);
  });

  it('skips a pending call at once and brings it back when the skip is refused', async () => {
    stats = { calls: [call('p', { outcome: 'pending', success: null })] };
    const release = { fn: () => {} };
    await show(run({ status: 'completed' }), {
      skip_call: () =>
        new Promise((_, reject) => {
          release.fn = () => reject(new Error('already finished'));
        }),
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    fireEvent.click(screen.getByLabelText('Skip this call'));
    expect(rowOf('p').querySelector('.outcome-pill')!.textContent).toBe('skipped');
    expect(rowOf('p').className).toContain('outcome-skipped');
    expect(screen.queryByLabelText('Skip this call')).toBeNull();
    await act(async () => {
      release.fn();
      await flush();
    });
    expect(rowOf('p').querySelector('.outcome-pill')!.textContent).toBe('pending');
    expect(errors).toHaveBeenCalledWith('skip_call failed:', expect.any(Error));
    errors.mockRestore();
  });

  it('removes a cached answer at once: a dash, and a faded row for a cache hit', async () => {
    stats = { calls: [call('h', { cached: true, cached_now: true, cache_key: 'k', stage: 'patterns' })] };
    await show(run(), { bust_llm_cache_entry: () => true });
    expect(screen.getByTestId('cache-copy-h')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Remove from cache'));
    const cell = rowOf('h').querySelector('.in-cache-cell')!;
    expect([cell.textContent, cell.className]).toEqual(['–', 'in-cache-cell no']);
    expect(rowOf('h').className).toContain('cache-busted');
    await act(() => flush());
    expect(fake.callsOf('bust_llm_cache_entry')[0]!.args).toEqual({ stage: 'patterns', cacheKey: 'k' });
  });

  it('draws only the rows near the view of a long list', async () => {
    stats = { calls: Array.from({ length: 20_000 }, (_, i) => call(`c${i}`)) };
    await show(run());
    expect(screen.getByText(`Per-call (${(20000).toLocaleString()} calls)`)).toBeTruthy();
    const drawn = rowIds().length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(200);
    expect(document.querySelectorAll('tr.run-details-spacer').length).toBe(1);
  });
});

async function openEntry() {
  const details = document.querySelector<HTMLDetailsElement>('.run-details-prompt-entry')!;
  await act(async () => {
    details.open = true;
    fireEvent(details, new Event('toggle'));
    await flush();
  });
  // The body is read once the entry is open.
  await act(() => flush());
}

describe('keyboard grid', () => {
  beforeEach(() => {
    stats = {
      calls: [
        call('a', { success: false, outcome: 'timeout (load)' }),
        call('a-r1', { retry_of_call_id: 'a' }),
        call('b', { outcome: 'pending', success: null }),
        call('e1', { stage: 'embeddings' }),
        call('c'),
      ],
    };
  });
  const grid = () => screen.getByRole('treegrid', { name: 'LLM calls' });
  const bodyRows = () => [...grid().querySelectorAll<HTMLElement>('tbody tr[data-row-key]')];
  const focused = () => (document.activeElement as HTMLElement | null)?.dataset['callId'];
  const press = async (key: string) => {
    fireEvent.keyDown(document.activeElement!, { key });
    await act(() => flush());
  };

  it('is one Tab stop whose active row is selected, with rows numbered for assistive technology', async () => {
    await show(run());
    const rows = bodyRows();
    expect(rows.map((r) => [r.dataset['callId'], r.getAttribute('role'), r.tabIndex, r.getAttribute('aria-selected'), r.getAttribute('aria-rowindex')])).toEqual([
      ['a-r1', 'row', 0, 'true', '2'],
      ['b', 'row', -1, 'false', '3'],
      ['__embeddings_parent__', 'row', -1, 'false', '4'],
      ['c', 'row', -1, 'false', '5'],
    ]);
    expect(grid().getAttribute('aria-rowcount')).toBe('5');
    // Buttons inside rows join the Tab order only in the active row.
    expect(rows[1]!.querySelector<HTMLButtonElement>('button[aria-label="Skip this call"]')!.tabIndex).toBe(-1);
    rows[1]!.focus();
    await act(() => flush());
    expect(rowOf('b').querySelector<HTMLButtonElement>('button[aria-label="Skip this call"]')!.tabIndex).toBe(0);
    expect([rowOf('b').getAttribute('aria-selected'), rowOf('a-r1').tabIndex]).toEqual(['true', -1]);
  });

  it('names each row by its visible words, without its glyphs, with its level and state', async () => {
    await show(run());
    const read = bodyRows().map((r) => [r.getAttribute('aria-label'), r.getAttribute('aria-level'), r.getAttribute('aria-expanded')]);
    for (const [name] of read) {
      expect(name).toBeTruthy();
      expect(name).not.toMatch(/[▸▾⚠🧠✕]|—/u);
    }
    expect(read.map(([name]) => name!.split(', ')[0])).toEqual(['a-r1 (try 2)', 'b', 'embeddings (1)', 'c']);
    expect(read[2]!.slice(1)).toEqual(['1', 'false']);
    // Each name holds what its row shows in words: the outcome of the call too.
    const b = rowOf('b');
    expect(b.getAttribute('aria-label')).toContain(b.querySelector('.outcome-pill')!.textContent!);
  });

  it('moves with the arrows, Home and End, and keeps focus on the row it moved to', async () => {
    await show(run());
    rowOf('a-r1').focus();
    await press('ArrowDown');
    expect(focused()).toBe('b');
    await press('End');
    expect(focused()).toBe('c');
    await press('ArrowDown');
    expect(focused()).toBe('c');
    await press('ArrowUp');
    expect(focused()).toBe('__embeddings_parent__');
    await press('Home');
    expect(focused()).toBe('a-r1');
    expect(rowOf('a-r1').getAttribute('aria-selected')).toBe('true');
  });

  it.each<[string, string]>([
    ['Enter', 'Enter'],
    ['Space', ' '],
  ])('%s opens and closes a chain, the group and a call\'s detail', async (_name, key) => {
    await show(run());
    rowOf('a-r1').focus();
    expect(rowOf('a-r1').getAttribute('aria-expanded')).toBe('false');
    await press(key);
    expect(rowIds()).toEqual(['a-r1', 'a', 'b', '__embeddings_parent__', 'c']);
    expect(rowOf('a-r1').getAttribute('aria-expanded')).toBe('true');
    await press(key);
    expect(rowIds()).toEqual(['a-r1', 'b', '__embeddings_parent__', 'c']);

    rowOf('b').focus();
    await press(key);
    expect(rowOf('b').getAttribute('aria-expanded')).toBe('true');
    expect(document.querySelector('.run-details-call-detail-row')).not.toBeNull();
    await press(key);
    expect(document.querySelector('.run-details-call-detail-row')).toBeNull();

    rowOf('__embeddings_parent__').focus();
    await press(key);
    await act(() => flush());
    expect(rowIds()).toEqual(['a-r1', 'b', '__embeddings_parent__', 'e1', 'c']);
    expect(rowOf('__embeddings_parent__').getAttribute('aria-expanded')).toBe('true');
    expect(focused()).toBe('__embeddings_parent__');
  });

  it('opens a chain with the right arrow and closes it with the left one, never the other way', async () => {
    await show(run());
    rowOf('a-r1').focus();
    await press('ArrowLeft');
    expect(rowIds()).toHaveLength(4);
    await press('ArrowRight');
    await press('ArrowRight');
    expect(rowIds()).toHaveLength(5);
    await press('ArrowLeft');
    expect(rowIds()).toHaveLength(4);
  });
});

describe('captured prompts', () => {
  const url = 'https://tracker.example/pixel.png';
  beforeEach(() => {
    stats = {
      calls: [
        call('f', {
          full_prompt: [
            {
              role: 'user',
              content: [
                { type: 'text', text: 'See these:' },
                { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0KGgo=' } },
                { type: 'image_url', image_url: { url } },
                { type: 'image_url', image_url: { url: 'http://10.0.0.1/x.gif' } },
                { type: 'image_url', image_url: { url: '' } },
              ],
            },
          ],
          full_response: 'done',
        }),
      ],
    };
  });

  it('builds a body only while its entry is open', async () => {
    await show(run());
    expect(screen.getByText('Full prompt + response logs (1)')).toBeTruthy();
    expect(screen.queryByTestId('full-prompt-copy-f')).toBeNull();
    await openEntry();
    expect(screen.getByTestId('full-prompt-copy-f')).toBeTruthy();
  });

  it('shows only inline data images and never points the page at a remote address', async () => {
    await show(run());
    await openEntry();
    const images = [...document.querySelectorAll('img')].map((i) => i.getAttribute('src'));
    expect(images).toEqual(['data:image/png;base64,iVBORw0KGgo=']);
    const remote = screen.getAllByTestId('remote-image');
    expect(remote.map((r) => r.textContent)).toEqual([
      `[image not loaded: ${url}] open in browser ↗`,
      '[image not loaded: http://10.0.0.1/x.gif]',
    ]);
    expect(screen.getByText('[empty image_url]')).toBeTruthy();
    fireEvent.click(screen.getByText('open in browser'));
    expect(fake.openedUrls).toEqual([url]);
  });
});
