// What the main screen draws after the current run changes: the change itself sets off further
// updates (the tree and document are reset, the selection cleared), and the screen must show where
// they end, not the state they started from.

import { act, fireEvent, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { type MainScreen } from '../../state/mainScreen';
import { flush, installFakeBackend, run, type FakeBackend } from '../../testing/fakeBackend';
import { cleanupApp, renderApp } from '../../testing/renderApp';
import { DRAG_EVENTS } from '../../ipc';
import { focusNextFollowed } from '../documentPane/anchorFollow';

const a = run({ run_id: 'a', inputs: ['/notes/a.md'] });
const b = run({ run_id: 'b', inputs: ['/notes/b.md'] });
const treeOf = (id: string) => [
  { name: `Inputs of ${id}`, rel_path: '0-inputs', is_dir: true, children: [] },
  { name: `Insights of ${id}`, rel_path: '4-insights.md', is_dir: false, children: [] },
];

let fake: FakeBackend;
const documentShown = () => screen.queryByLabelText('Back') !== null;
afterEach(cleanupApp);

async function settle(fn: () => unknown = () => {}) {
  await act(async () => {
    await fn();
    await flush(40);
  });
}

/** The page with run `a` current and one of its documents open in the pane. */
async function withDocumentOpen(runs = [a, b]): Promise<MainScreen> {
  fake = installFakeBackend({
    list_runs: () => runs,
    list_run_tree: (args) => {
      if (args['runId'] === 'b') throw new Error('tree unavailable');
      return treeOf(String(args['runId']));
    },
  });
  fake.openAnswer = () => ['/notes/new.md'];
  const ctl = await renderApp();
  await settle(() => ctl.selectRunRow(a, { shift: false, toggle: false }));
  await settle(() => ctl.navigateTo({ runId: 'a', relPath: '4-insights.md' }));
  expect(documentShown()).toBe(true);
  return ctl;
}


describe('after the current run goes away, the document pane shows no document', () => {
  const cases: [string, (ctl: MainScreen) => unknown, Parameters<typeof withDocumentOpen>[0]?][] = [
    ['Clear', () => fireEvent.click(screen.getByRole('button', { name: 'Clear' }))],
    ['deselecting the only run', (ctl) => ctl.selectRunRow(a, { shift: false, toggle: false }), [a]],
    ['a drop', () => fake.emit(DRAG_EVENTS.drop, { paths: ['/notes/dropped.md'] })],
    ['"Add File…"', () => fake.emit('menu-add-file', null)],
  ];
  it.each(cases)('%s', async (_name, act_, runs) => {
    const ctl = await withDocumentOpen(runs);
    await settle(() => act_(ctl));
    expect(ctl.state.selectedDoc).toBeNull();
    expect(documentShown()).toBe(false);
    // The middle pane is back to the staged files, not the run's tree.
    expect(screen.queryByText('Insights of a')).toBeNull();
  });
});

describe('where the focus goes when the staged files replace the run shown', () => {
  // The focused control: a staged row by its path, anything else by its role and first words.
  const focusedName = () => {
    const a = document.activeElement as HTMLElement | null;
    if (!a) return '';
    return a.dataset['inputPath'] ?? `${a.getAttribute('role') ?? a.tagName.toLowerCase()} ${(a.getAttribute('aria-label') ?? a.textContent ?? '').slice(0, 40)}`;
  };
  const inDocument = () => document.querySelector<HTMLElement>('.doc-content')!;
  const cases: [string, string, () => HTMLElement, () => unknown][] = [
    ['"Add File…"', 'the document', inDocument, () => fake.emit('menu-add-file', null)],
    ['"Add File…"', 'a row of the run tree', () => screen.getByRole('treeitem', { name: 'Insights of a' }), () => fake.emit('menu-add-file', null)],
    ['a drop', 'the document', inDocument, () => fake.emit(DRAG_EVENTS.drop, { paths: ['/notes/new.md'] })],
  ];
  it.each(cases)('%s with the focus in %s: on the staged list, where the file was added', async (_how, _where, target, add) => {
    await withDocumentOpen();
    target().focus();
    await settle(add);
    expect(screen.queryByText('Insights of a')).toBeNull();
    expect(focusedName()).toBe('/notes/new.md');
    expect(document.activeElement?.closest('.inputs-list')).not.toBeNull();
  });

  it('"Add File…" with the focus in the runs list leaves it there', async () => {
    await withDocumentOpen();
    const row = document.querySelector<HTMLElement>('.runs-list [role=row]')!;
    row.focus();
    await settle(() => fake.emit('menu-add-file', null));
    expect(document.activeElement).toBe(row);
  });
});

describe('switching to another run', () => {
  it('draws the new run without the old one\'s tree when its tree cannot be read', async () => {
    const ctl = await withDocumentOpen();
    // Visited before, so its facts are known and nothing else follows the switch.
    await settle(() => ctl.selectRunRow(b, { shift: false, toggle: false }));
    await settle(() => ctl.selectRunRow(a, { shift: false, toggle: false }));
    await settle(() => ctl.navigateTo({ runId: 'a', relPath: '4-insights.md' }));
    expect(screen.queryByText('Insights of a')).not.toBeNull();
    await settle(() => ctl.selectRunRow(b, { shift: false, toggle: false }));
    expect(ctl.state.currentRunId).toBe('b');
    expect(screen.queryByText('Inputs of a')).toBeNull();
    expect(screen.queryByText('Insights of a')).toBeNull();
    expect(documentShown()).toBe(false);
  });

  it('draws the new run\'s tree when it loads', async () => {
    const c = run({ run_id: 'c' });
    const ctl = await withDocumentOpen([a, b, c]);
    await settle(() => ctl.selectRunRow(c, { shift: false, toggle: false }));
    expect(screen.queryByText('Insights of c')).not.toBeNull();
    expect(screen.queryByText('Insights of a')).toBeNull();
  });
});

describe('a citation followed while another document is open', () => {
  const texts: Record<string, string> = {
    '0-inputs/library.md.md': '# 2026-03-03\nMet Tomas at the library. We read about bees all afternoon.\n',
    '0-inputs/river.md.md': '# 2026-03-01\nI walked to the river with Ana. The water was high.\n',
  };
  const cited = texts['0-inputs/river.md.md']!.indexOf('I walked');

  it('marks, focuses and says the evidence of the new document, once its text is in', async () => {
    fake = installFakeBackend({
      list_runs: () => [a],
      list_run_tree: () => treeOf('a'),
      read_run_file: (args) => texts[String(args['relPath'])] ?? '',
    });
    const ctl = await renderApp();
    await settle(() => ctl.selectRunRow(a, { shift: false, toggle: false }));
    await settle(() => ctl.navigateTo({ runId: 'a', relPath: '0-inputs/library.md' }));
    expect(document.querySelector('.md-doc')!.textContent).toContain('Met Tomas');
    fake.resetCalls();
    const release = fake.gate('read_run_file');
    // As the chat's citation does: the place reached takes the focus and is said.
    focusNextFollowed();
    await settle(() =>
      ctl.navigateTo({ runId: 'a', relPath: '0-inputs/river.md', anchor: `offset-${cited}`, chunkOffset: cited, chunkLen: 31 }),
    );
    const said = () => fake.callsOf('announce').map((c) => String(c.args?.['text']));
    // Until the new text is read, nothing of the document left is marked, focused or said.
    expect(document.querySelector('.cited-chunk')).toBeNull();
    expect(document.querySelector('.md-doc')?.textContent ?? '').not.toContain('Met Tomas');
    expect(said()).toEqual([]);
    await settle(release);
    const mark = document.querySelector('.cited-chunk');
    expect(mark?.textContent).toBe('I walked to the river with Ana.');
    expect(document.activeElement).toBe(mark);
    expect(said()).toEqual(['I walked to the river with Ana.']);
  });
});
