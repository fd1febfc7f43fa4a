// An input document of a run that staged a folder with sub-folders: the tree lists every
// document, and each one carries the marks of its own evidence only.
import { act, fireEvent } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanupApp, renderApp } from '../../testing/renderApp';
import { flush, installFakeBackend, run } from '../../testing/fakeBackend';

const texts: Record<string, string> = {
  '0-inputs/top.md': 'Top says Ada moved to Lyon.',
  '0-inputs/sub/inner.md': 'Inner says Bo started running.',
};

const fact = (id: string, summary: string, file_path: string, file_offset: number, file_length: number) => ({
  id,
  topic: 'life',
  item_type: 'fact',
  summary,
  evidence: [{ text: '', file_path, file_offset, file_length }],
});

beforeEach(() => {
  installFakeBackend({
    list_runs: () => [run({ run_id: 'r1', status: 'completed', short_id: 'abcd' })],
    list_run_tree: () => [
      {
        name: 'Inputs (2)',
        rel_path: '0-inputs',
        is_dir: true,
        children: [
          { name: 'Sub / Inner', rel_path: '0-inputs/sub/inner.md', is_dir: false, children: [], size_bytes: 30 },
          { name: 'Top', rel_path: '0-inputs/top.md', is_dir: false, children: [], size_bytes: 27 },
        ],
      },
    ],
    read_run_facts: () => [fact('fact-1', 'Ada moved', 'top', 9, 18), fact('fact-2', 'Bo runs', 'sub/inner', 11, 19)],
    read_run_file: (a) => texts[String(a['relPath'])] ?? '',
  });
});
afterEach(cleanupApp);

const open = async (label: string) => {
  const row = [...document.querySelectorAll<HTMLElement>('.tree-row')].find((r) => r.textContent?.includes(label))!;
  await act(async () => {
    fireEvent.click(row);
    await flush(20);
  });
};
const marks = () => [...document.querySelectorAll<HTMLElement>('mark.fact-source')].map((m) => [m.dataset['factId'], m.textContent]);

describe('input documents in sub-folders', () => {
  it('marks in each document only the spans of that document', async () => {
    await renderApp();
    await act(async () => {
      fireEvent.click(document.querySelector('.run-row')!);
      await flush(20);
    });
    await open('Inputs (2)');
    await open('Top');
    expect(document.querySelector('.doc-pane')!.textContent).toContain('Top says Ada moved to Lyon.');
    expect(marks()).toEqual([['fact-1', 'Ada moved to Lyon.']]);
    await open('Sub / Inner');
    expect(marks()).toEqual([['fact-2', 'Bo started running.']]);
  });
});
