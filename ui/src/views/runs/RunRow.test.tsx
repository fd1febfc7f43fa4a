import { cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { RunRow, type RunRowProps } from './RunRow';
import { type Run } from '../../model/runDisplay';

afterEach(cleanup);

function row(run: Partial<Run>, props: Partial<RunRowProps> = {}) {
  const handlers = { onSelect: vi.fn(), onPause: vi.fn(), onResume: vi.fn(), onCancel: vi.fn() };
  const view = render(
    <ul>
      <RunRow
        run={{ run_id: 'r1', ...run }}
        alias={undefined}
        selected={false}
        current={false}
        isPausing={false}
        isResuming={false}
        nowMs={Date.parse('2026-01-01T10:01:05Z')}
        reducedMotion={false}
        tabIndex={-1}
        position={1}
        onFocusRow={() => {}}
        {...handlers}
        {...props}
      />
    </ul>,
  );
  const li = view.container.querySelector('li')!;
  const text = (sel: string) => li.querySelector<HTMLElement>(sel)?.textContent ?? null;
  const buttons = () => [...li.querySelectorAll<HTMLButtonElement>('.run-actions button')].map((b) => b.title);
  return { li, text, buttons, handlers, view };
}

const running: Partial<Run> = {
  status: 'running',
  mode: 'tee',
  provider: 'tinfoil',
  model: 'gpt-oss-120b',
  short_id: 'ab3d',
  created_at: '2026-01-01T10:00:00Z',
  inputs: ['/j/notes.md', '/j/b.md', '/j/c.md'],
  input_count: 3,
  progress: { stage: 'extract', total: 40, completed: 10, retries: 2, eta_seconds: 62, in_flight_calls: 4 },
  run_config: { stage_reasoning: { entities: true, extract: true, actions: false } },
};

describe('run row', () => {
  it('shows what a running run is and where it stands', () => {
    const { li, text, buttons } = row(running);
    expect(li.className).toBe('run-row status-running mode-tee');
    expect(li.dataset['runId']).toBe('r1');
    expect(text('.run-short-id')).toBe('#ab3d');
    expect(text('.run-title')).toBe('notes +2 more');
    expect(li.querySelector<HTMLElement>('.run-title')!.title).toBe('/j/notes.md\n/j/b.md\n/j/c.md');
    expect(text('.status-badge')).toBe('Running');
    expect(text('.run-dur')).toBe('1m 5s');
    expect(text('.run-count')).toBe('3 files — 4 calls in progress');
    expect(text('.run-engine')).toBe('Private Cloud (tinfoil.sh TEE)');
    expect(li.querySelector<HTMLElement>('.run-reasoning-badge')!.title).toBe('Reasoning enabled on: extract, entities');
    expect(text('.progress-stage')).toBe('Extracting facts');
    expect(text('.progress-counts')).toBe('25% completed (10 / 40 estimated calls, +2 retries)');
    expect(li.querySelector<HTMLElement>('.progress-counts')!.title).toMatch(/^2 retry calls not counted toward leaves/);
    expect(text('.progress-elapsed')).toBe('Elapsed 1m 5s (~1m remaining)');
    expect(li.querySelector<HTMLElement>('.progress-fill')!.className).toBe('progress-fill progress-fill-running mode-tee is-running');
    expect(li.querySelector<HTMLElement>('.progress-fill')!.style.width).toBe('25%');
    expect(buttons()).toEqual(['Pause', 'Cancel']);
  });

  it.each<[string, Partial<Run>, Partial<RunRowProps>, string, string[]]>([
    ['paused', { status: 'paused' }, {}, 'Paused', ['Resume', 'Cancel']],
    ['pausing', { status: 'running' }, { isPausing: true }, 'Pausing…', ['Cancel']],
    ['resuming', { status: 'paused' }, { isResuming: true }, 'Resuming…', ['Cancel']],
    ['completed', { status: 'completed' }, {}, 'Completed', []],
    ['unknown status', { status: 'weird' }, {}, 'weird', []],
    ['no status', {}, {}, '', []],
  ])('%s: badge and actions', (_n, run, props, badge, actions) => {
    const { text, buttons, li } = row(run, props);
    expect(text('.status-badge')).toBe(badge);
    expect(buttons()).toEqual(actions);
    if (!run.status) expect(li.classList.contains('status-unknown')).toBe(true);
  });

  it('shows notes of paused runs, errors of others, warnings, and aliases', () => {
    const paused = row({ status: 'paused', error: 'paused because the app was closed mid-run — resume to continue\nmore' });
    expect(paused.li.querySelector('.run-note')!.textContent).toBe('paused because the app was closed mid-run — resume to continue');
    cleanup();
    const failed = row({ status: 'failed', error: 'boom', warnings: { cap_hits: 1, timeouts: 2 } }, { alias: 'Trip' });
    expect(failed.text('.run-error')).toBe('boom');
    expect(failed.text('.run-warning')).toBe('⚠ 3 calls flagged — results may be incomplete');
    expect(failed.text('.run-title')).toBe('Trip');
    expect(failed.text('.run-dur')).toBe('—');
    expect(failed.li.querySelector('.run-progress')).toBeNull();
  });

  it('passes clicks with their modifiers, but not clicks on its actions', () => {
    const { li, handlers } = row(running, { selected: true, current: true });
    expect(li.classList.contains('selected') && li.classList.contains('current')).toBe(true);
    fireEvent.click(li.querySelector('.run-title')!, { shiftKey: true });
    fireEvent.click(li, { ctrlKey: true });
    fireEvent.click(li.querySelector('[title="Pause"]')!);
    fireEvent.click(li.querySelector('[title="Cancel"]')!);
    expect(handlers.onSelect.mock.calls.map((c) => c[1])).toEqual([
      { shift: true, toggle: false },
      { shift: false, toggle: true },
    ]);
    expect([handlers.onPause.mock.calls, handlers.onCancel.mock.calls]).toEqual([[['r1']], [['r1']]]);
  });

  it('stops the stripes with reduced motion, and shows a zero total without counts', () => {
    const { li, text } = row({ status: 'running', progress: { total: 0 } }, { reducedMotion: true });
    expect(li.querySelector('.progress-fill')!.classList.contains('is-running')).toBe(false);
    expect(text('.progress-counts')).toBe('0% completed');
  });
});
