// What a screen reader is told by the Settings dialog's tabs, radios and tables: the state a
// control has when it takes the focus, which tab a control's panel belongs to, and the row a
// control of a table stands in.

import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { pipelineStages } from '../../model/providers';
import { flush, uninstallFakeBackend } from '../../testing/fakeBackend';
import { openSettings } from '../../testing/openSettings';
import { CategoriesEditor } from './CategoriesEditor';

async function showTab(name: string) {
  fireEvent.click(screen.getByRole('tab', { name }));
  await act(() => flush(5));
}

afterEach(() => {
  cleanup();
  uninstallFakeBackend();
});

describe('the tabs of Settings', () => {
  it.each(['General', 'Local', 'Private Cloud', 'Development'])(
    'with %s shown, a tab names as its panel only one that holds its own content',
    async (shown) => {
      await openSettings();
      await showTab(shown);
      const tabs = screen.getAllByRole('tab');
      expect(tabs.filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => t.textContent)).toEqual([shown]);
      // A tab whose panel is not drawn names none: one naming the shown tab's panel is taken for
      // selected while the focus is in it.
      for (const tab of tabs) {
        const ids = (tab.getAttribute('aria-controls') ?? '').split(/\s+/).filter(Boolean);
        const panels = ids.map((id) => document.getElementById(id));
        expect(panels.every((p) => p?.getAttribute('role') === 'tabpanel' && p.getAttribute('aria-labelledby') === tab.id)).toBe(true);
        expect(panels.length).toBe(tab.getAttribute('aria-selected') === 'true' ? 1 : 0);
      }
    },
  );
});

describe('the Enable and Disable radios', () => {
  it.each([
    ['Private Cloud', 'ArrowUp', 'Disable', 'Enable'],
    ['Private Cloud', 'ArrowRight', 'Disable', 'Enable'],
    ['Local', 'ArrowDown', 'Enable', 'Disable'],
  ])('on the %s tab, %s from %s moves the focus to a radio already chosen', async (tab, key, from, to) => {
    await openSettings();
    await showTab(tab);
    const radio = (name: string) => screen.getAllByRole('radio', { name })[0] as HTMLInputElement;
    radio(from).focus();
    expect(radio(from).checked).toBe(true);
    // What the radio is when it is focused is what the reader says of it.
    let checkedOnFocus: boolean | null = null;
    radio(to).addEventListener('focus', (e) => (checkedOnFocus = (e.target as HTMLInputElement).checked), { once: true });
    fireEvent.keyDown(radio(from), { key });
    // The focus follows a frame drawn with the choice.
    await act(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
    expect(document.activeElement).toBe(radio(to));
    expect(checkedOnFocus).toBe(true);
    expect([radio(to).checked, radio(from).checked]).toEqual([true, false]);
  });
});

describe('the prompt logging table of the Development tab', () => {
  it('heads each row with its stage, so that a checkbox is read with the row it flips', async () => {
    await openSettings();
    await showTab('Development');
    const table = document.querySelector('.dev-full-prompt-table')!;
    const rows = [...table.querySelectorAll('tbody tr')];
    expect(rows.map((r) => r.querySelector('[role=rowheader], th[scope=row]')?.textContent)).toEqual(pipelineStages.map((s) => s.label));
    expect(screen.getAllByRole('rowheader').map((h) => h.textContent)).toEqual(pipelineStages.map((s) => s.label));
  });
});

describe('a category added', () => {
  afterEach(cleanup);
  it('takes the focus, read with what it still lacks', async () => {
    let rows = ['work', 'health'];
    const view = render(<CategoriesEditor categories={rows} setCategories={(next) => (rows = next)} />);
    fireEvent.click(screen.getByRole('button', { name: '+ Add category' }));
    view.rerender(<CategoriesEditor categories={rows} setCategories={(next) => (rows = next)} />);
    const field = screen.getByRole('textbox', { name: 'Category 3' });
    expect(document.activeElement).toBe(field);
    expect(field.getAttribute('aria-invalid')).toBe('true');
    expect((field.getAttribute('aria-describedby') ?? '').split(' ').map((id) => document.getElementById(id)?.textContent)).toEqual([
      'Cannot be empty',
    ]);
    // A valid row is described by nothing.
    expect(screen.getByRole('textbox', { name: 'Category 1' }).getAttribute('aria-describedby')).toBeNull();
  });
});

describe('a category removed', () => {
  afterEach(cleanup);
  // The focused button stayed the same element and only its name changed, so the reader heard no
  // focus move and went on calling it by the removed row's name.
  it('hands the focus to the next row\'s Remove, a control the reader is told of', () => {
    let rows = ['work', 'travel', 'health'];
    const view = render(<CategoriesEditor categories={rows} setCategories={(next) => (rows = next)} />);
    const remove = screen.getByRole('button', { name: 'Remove travel' });
    remove.focus();
    let focusEvents = 0;
    document.addEventListener('focusin', () => focusEvents++);
    fireEvent.click(remove);
    view.rerender(<CategoriesEditor categories={rows} setCategories={(next) => (rows = next)} />);
    expect(rows).toEqual(['work', 'health']);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Remove health' }));
    expect(focusEvents).toBe(1);
  });
});
