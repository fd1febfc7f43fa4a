import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeBridge, installBridge } from '../../ipc';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import css from '../../styles.css?raw';
import { DocumentPane, paneTitle, type DocumentPaneProps } from './DocumentPane';
import { findMatches, findRanges, textNodes } from './find';

const nav = vi.fn();

beforeEach(() => {
  nav.mockReset();
  installBridge(
    createFakeBridge({
      read_run_facts_for_topic: () => [],
      read_run_patterns_all: () => ({}),
      read_run_entities: () => null,
      read_run_entity: () => null,
      read_run_facts_all: () => ({}),
      read_run_patterns_for_topic: () => [],
      read_run_insights: () => null,
      read_run_actions: () => null,
    }),
  );
});

afterEach(() => {
  cleanup();
  installBridge(null);
});

function pane(over: Partial<DocumentPaneProps>) {
  const props: DocumentPaneProps = {
    selectedRun: { run_id: 'r' },
    selectedFile: null,
    content: '',
    error: null,
    inputsCount: 0,
    runsCount: 1,
    onNavigate: nav,
    canBack: false,
    canForward: false,
    onBack: () => {},
    onForward: () => {},
    runFacts: [],
    soleInputFile: null,
    refreshTick: 0,
    ...over,
  };
  return render(<DocumentPane {...props} />);
}

const body = () => document.querySelector('.doc-pane')!.textContent;

describe('routing', () => {
  it.each([
    [{ selectedRun: { run_id: 'r' } }, 'Pick a file from the run tree to preview.'],
    [{ selectedRun: null, runsCount: 0, inputsCount: 0 }, 'Ready when you are.Add files in the middle pane, then run the pipeline. Outputs will appear here.'],
    [{ selectedRun: null, runsCount: 2 }, 'Select a run on the left to browse its output.'],
  ])('without a document: %o', (over, text) => {
    pane(over);
    expect(body()).toBe(text);
  });

  it.each([
    ['1-facts/work_life.md', 'Work Life (0)'],
    ['2-entities/ana_b.md', 'Ana B'],
    ['3-patterns/health.md', 'Health — patterns (0)'],
    ['4-insights.md', 'Insights'],
    ['5-actions.md', 'Actions (0)'],
  ])('%s shows its view', async (relPath, heading) => {
    pane({ selectedFile: { runId: 'r', relPath, anchor: '' } });
    await act(async () => {});
    expect(document.querySelector('.md-h1')!.textContent).toBe(heading);
    expect(document.querySelector('.md-pane-title')!.textContent).toBe(paneTitle(relPath));
  });

  it('names an unknown path and shows a read error', () => {
    const v = pane({ selectedFile: { runId: 'r', relPath: '9-x/y.md', anchor: '' } });
    expect(document.querySelector('.doc-content')!.textContent).toBe('No view registered for 9-x/y.md.');
    v.rerender(
      <DocumentPane selectedRun={{ run_id: 'r' }} selectedFile={{ runId: 'r', relPath: '0-inputs/a.md', anchor: '' }} content="" error="file not available: a.md"
        inputsCount={0} runsCount={1} onNavigate={nav} canBack={true} canForward={false} onBack={() => {}} onForward={() => {}}
        runFacts={[]} soleInputFile={null} refreshTick={0} />,
    );
    expect(document.querySelector('.doc-content')!.textContent).toBe("Couldn't read file: file not available: a.md");
    expect((document.querySelector('button[aria-label="Back"]') as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('input document', () => {
  it('marks evidence spans and follows a mark to its fact', () => {
    const facts = [{ id: 'event-2', topic: 'life', item_type: 'event', summary: '', evidence: [{ file_path: 'a', file_offset: 4, file_length: 3 }] }];
    pane({ selectedFile: { runId: 'r', relPath: '0-inputs/a.md', anchor: '' }, content: 'one two three', runFacts: facts });
    const mark = document.querySelector('mark.fact-source')!;
    expect(mark.textContent).toBe('two');
    expect(mark.id).toBe('offset-4');
    // A link that Tab reaches, saying what Enter opens; Enter opens it as a click does.
    expect(mark.getAttribute('title')).toBe('event (life) — opens this fact in life');
    expect([mark.getAttribute('role'), mark.getAttribute('tabindex')]).toEqual(['link', '0']);
    fireEvent.keyDown(mark, { key: 'Enter' });
    expect(nav).toHaveBeenCalledWith({ runId: 'r', relPath: '1-facts/life.md', anchor: 'event-2' });
    nav.mockClear();
    fireEvent.click(mark);
    expect(nav).toHaveBeenCalledWith({ runId: 'r', relPath: '1-facts/life.md', anchor: 'event-2' });
  });

  // A followed link leaves the focus on the document (the link went with its page); once the
  // document's text is drawn, the focus goes on to the mark the link cites, if that is a control.
  it.each<[string, (content: HTMLElement) => HTMLElement, string, string]>([
    ['the cited mark opens a fact', (c) => c, 'event-2', 'mark'],
    ['the cited mark opens nothing', (c) => c, '', 'document'],
    ['the focus is on Back', () => document.querySelector<HTMLElement>('button[aria-label="Back"]')!, 'event-2', 'Back'],
  ])('following a link to an offset: %s', async (_, holder, factId, where) => {
    const facts = [{ id: factId, topic: 'life', item_type: 'event', summary: '', evidence: [{ file_path: 'a', file_offset: 4, file_length: 3 }] }];
    const selectedFile = { runId: 'r', relPath: '0-inputs/a.md', anchor: 'offset-4' };
    const props = { selectedRun: { run_id: 'r' }, selectedFile, error: null, inputsCount: 0, runsCount: 1, onNavigate: nav,
      canBack: true, canForward: false, onBack: () => {}, onForward: () => {}, runFacts: facts, soleInputFile: null, refreshTick: 0 };
    const v = render(<DocumentPane {...props} content="" />);
    holder(document.querySelector<HTMLElement>('.doc-content')!).focus();
    v.rerender(<DocumentPane {...props} content="one two three" />);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 10));
    });
    const a = document.activeElement!;
    const found = a.matches('mark.fact-source#offset-4') ? 'mark' : a.matches('.doc-content') ? 'document' : a.getAttribute('aria-label');
    expect(found).toBe(where);
  });

  it('renders tag-like document text as text', () => {
    pane({ selectedFile: { runId: 'r', relPath: '0-inputs/a.md', anchor: '' }, content: '<img src=x onerror=alert(1)>' });
    expect(document.querySelector('img')).toBeNull();
    expect(document.querySelector('pre')!.textContent).toBe('<img src=x onerror=alert(1)>');
  });
});

describe('find', () => {
  it.each<[string, string, number, boolean]>([
    ['a.b A.B axb', 'a.b', 2, false],
    ['(x)', '(', 1, false],
    ['x'.repeat(5001), 'x', 5000, true],
    ['x'.repeat(5000), 'x', 5000, false],
  ])('in %s, %s matches %s times', (text, q, n, capped) => {
    const r = findMatches(text, q);
    expect([r.matches.length, r.capped]).toEqual([n, capped]);
  });

  it('makes ranges across node boundaries', () => {
    const div = document.createElement('div');
    const span = document.createElement('span');
    span.textContent = 'ab';
    const b = document.createElement('b');
    b.textContent = 'cd';
    div.append(span, b, 'e');
    const { ranges } = findRanges(textNodes(div, () => false), 'bcd');
    expect(ranges.length).toBe(1);
    expect(ranges[0]!.toString()).toBe('bcd');
  });

  it('opens with Ctrl+F only while a document is selected and counts matches', async () => {
    vi.useFakeTimers();
    try {
      const v = pane({ selectedFile: null });
      fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
      expect(document.querySelector('.find-bar')).toBeNull();
      v.rerender(
        <DocumentPane selectedRun={{ run_id: 'r' }} selectedFile={{ runId: 'r', relPath: '0-inputs/a.md', anchor: '' }} content="cat Cat dog cat"
          inputsCount={0} runsCount={1} onNavigate={nav} canBack={false} canForward={false} onBack={() => {}} onForward={() => {}}
          runFacts={[]} soleInputFile={null} refreshTick={0} error={null} />,
      );
      fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
      const input = document.querySelector<HTMLInputElement>('.find-bar input')!;
      fireEvent.input(input, { target: { value: 'cat' } });
      await act(async () => {
        vi.advanceTimersByTime(200);
      });
      expect(document.querySelector('.find-count')!.textContent).toBe('1/3');
      fireEvent.keyDown(input, { key: 'Enter', shiftKey: true });
      expect(document.querySelector('.find-count')!.textContent).toBe('3/3');
      fireEvent.keyDown(input, { key: 'Enter' });
      expect(document.querySelector('.find-count')!.textContent).toBe('1/3');
      fireEvent.keyDown(window, { key: 'Escape' });
      expect(document.querySelector('.find-bar')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the find count is said', () => {
  it('once per count: a key that leaves it as it was says nothing', async () => {
    vi.useFakeTimers();
    try {
      const fake = createFakeBridge({ announce: () => null });
      installBridge(fake);
      pane({ selectedFile: { runId: 'r', relPath: '0-inputs/a.md', anchor: '' }, content: 'garden, gardens and a garage' });
      fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
      const input = document.querySelector<HTMLInputElement>('.find-bar input')!;
      const typeIn = async (value: string) => {
        fireEvent.input(input, { target: { value } });
        await act(async () => {
          vi.advanceTimersByTime(500);
        });
      };
      // "ga" finds three, "gar" three again, "gard" two, "garde" two again.
      for (const q of ['ga', 'gar', 'gard', 'garde']) await typeIn(q);
      fireEvent.keyDown(input, { key: 'Enter' });
      await act(async () => {
        vi.advanceTimersByTime(500);
      });
      expect(fake.callsOf('announce').map((c) => c.args?.['text'])).toEqual(['Match 1 of 3', 'Match 1 of 2', 'Match 2 of 2']);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('find gives the focus back', () => {
  const open = () => pane({ selectedFile: { runId: 'r', relPath: '0-inputs/a.md', anchor: '' }, content: 'cat dog', canForward: true });
  const forward = () => document.querySelector<HTMLButtonElement>('button[aria-label="Forward"]')!;

  it.each([
    ['Escape in the field', (input: HTMLInputElement) => fireEvent.keyDown(input, { key: 'Escape' })],
    ['the close button', () => fireEvent.click(document.querySelector('button[aria-label="Close search"]')!)],
  ])('%s: to where Ctrl+F was pressed', (_name, close) => {
    open();
    forward().focus();
    fireEvent.keyDown(forward(), { key: 'f', ctrlKey: true });
    const input = document.querySelector<HTMLInputElement>('.find-bar input')!;
    input.focus();
    // A second Ctrl+F in the field keeps the first place.
    fireEvent.keyDown(input, { key: 'f', ctrlKey: true });
    act(() => close(input));
    expect(document.querySelector('.find-bar')).toBeNull();
    expect(document.activeElement).toBe(forward());
  });

  it('leaves the focus alone when it is no longer in the bar', () => {
    open();
    forward().focus();
    fireEvent.keyDown(forward(), { key: 'f', ctrlKey: true });
    const back = document.querySelector<HTMLButtonElement>('button[aria-label="Back"]')!;
    back.disabled = false;
    back.focus();
    act(() => {
      fireEvent.keyDown(back, { key: 'Escape' });
    });
    expect(document.querySelector('.find-bar')).toBeNull();
    expect(document.activeElement).toBe(back);
  });
});

describe('find paints and follows the document', () => {
  // The page's highlight registry, as the web view provides it.
  class FakeHighlight {
    ranges: Range[];
    constructor(...ranges: Range[]) {
      this.ranges = ranges;
    }
  }
  const painted = new Map<string, FakeHighlight>();
  const g = globalThis as unknown as { CSS?: unknown; Highlight?: unknown };
  let saved: [unknown, unknown];
  beforeEach(() => {
    saved = [g.CSS, g.Highlight];
    painted.clear();
    g.CSS = { ...(g.CSS as object), highlights: painted };
    g.Highlight = FakeHighlight;
    vi.useFakeTimers();
  });
  afterEach(() => {
    [g.CSS, g.Highlight] = saved;
    vi.useRealTimers();
  });

  const file = { runId: 'r', relPath: '0-inputs/a.md', anchor: '' };
  const count = () => document.querySelector('.find-count')!.textContent;
  async function search(q: string) {
    const input = document.querySelector<HTMLInputElement>('.find-bar input')!;
    fireEvent.input(input, { target: { value: q } });
    await act(async () => {
      vi.advanceTimersByTime(200);
    });
  }
  const shown = () => Object.fromEntries([...painted].map(([k, h]) => [k, h.ranges.map(String)]));

  it('styles every highlight it paints', () => {
    for (const name of ['md-search', 'md-search-current']) expect(css).toMatch(new RegExp(`::highlight\\(${name}\\)\\s*\\{`));
  });

  it('paints the matches and clears them when a later search finds nothing', async () => {
    pane({ selectedFile: file, content: 'cat dog cat' });
    fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    await search('cat');
    expect(shown()).toEqual({ 'md-search': ['cat'], 'md-search-current': ['cat'] });
    await search('zebra');
    expect(count()).toBe('0/0');
    expect(shown()).toEqual({});
  });

  it('searches again once more of the document is drawn', async () => {
    pane({ selectedFile: file, content: 'cat' });
    fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    await search('cat');
    expect(count()).toBe('1/1');
    // The next slice of a document drawn progressively.
    await act(async () => {
      const more = document.createElement('p');
      more.textContent = 'cat cat';
      document.querySelector('.doc-content')!.append(more);
    });
    // The page's observer reports on the window's own clock.
    vi.useRealTimers();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 400));
    });
    expect(count()).toBe('1/3');
  });

  it('leaves Escape and Ctrl+F to an open dialog', async () => {
    const props = { selectedRun: { run_id: 'r' }, selectedFile: file, content: 'cat', error: null, inputsCount: 0, runsCount: 1,
      onNavigate: nav, canBack: false, canForward: false, onBack: () => {}, onForward: () => {}, runFacts: [], soleInputFile: null, refreshTick: 0 };
    const dialog = <ConfirmDialog title="Delete this run?" message="" confirmLabel="Delete" onConfirm={() => {}} onCancel={() => {}} />;
    const page = (asking: boolean) => (
      <>
        <DocumentPane {...props} />
        {asking && dialog}
      </>
    );
    const v = render(page(false));
    fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    v.rerender(page(true));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(document.querySelector('.find-bar')).not.toBeNull();
    v.rerender(page(false));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(document.querySelector('.find-bar')).toBeNull();
    v.rerender(page(true));
    fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    expect(document.querySelector('.find-bar')).toBeNull();
  });
});
