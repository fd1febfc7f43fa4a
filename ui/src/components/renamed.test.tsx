import { cleanup, render } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { afterEach, describe, expect, it } from 'vitest';
import { RenamedButton } from './renamed';
import { TopBar } from '../views/main/TopBar';
import { INITIAL_AVAILABILITY } from '../model/modes';

afterEach(cleanup);

let rename: (name: string) => void = () => {};
function Host({ first }: { first: string }) {
  const [name, setName] = useState(first);
  rename = setName;
  return (
    <div>
      <button type="button">Before</button>
      <RenamedButton name={name} type="button" class="renamed">
        {name}
      </RenamedButton>
    </div>
  );
}

describe('a button whose name changes while it is shown', () => {
  // The names before and after, whether it had the focus, and whether a new element must stand
  // in its place (a screen reader reads a new object by the name it has; an old one by the one
  // it read first).
  const cases: [string, string, boolean, boolean][] = [
    ['Run with all 5 files', 'Run with all 6 files', false, true],
    ['Run with all 5 files', 'Run with all 6 files', true, true],
    ['Export (1)', 'Export (2)', true, true],
    ['Run with all 5 files', 'Run with all 5 files', true, false],
  ];
  it.each(cases)('%s -> %s (focused: %s)', async (before, after, hadFocus, drawnAnew) => {
    render(<Host first={before} />);
    const old = document.querySelector<HTMLButtonElement>('.renamed')!;
    if (hadFocus) old.focus();
    rename(after);
    await new Promise((r) => setTimeout(r, 0));
    const now = document.querySelector<HTMLButtonElement>('.renamed')!;
    expect(now.textContent).toBe(after);
    expect(now !== old).toBe(drawnAnew);
    expect(old.isConnected).toBe(!drawnAnew);
    expect(document.activeElement === now).toBe(hadFocus);
  });
});

describe('a mode tab whose usability changes', () => {
  it('is a new element once its name changes, and keeps its element while it does not', () => {
    const view = render(<TopBar mode="local" availability={INITIAL_AVAILABILITY} onMode={() => {}} onOpenSettings={() => {}} badge={null} />);
    const tab = (key: string) => document.querySelector<HTMLButtonElement>(`.mode-btn-${key}`)!;
    const [local, tee] = [tab('local'), tab('tee')];
    expect(local.textContent).toBe('Local (disabled)');
    view.rerender(
      <TopBar mode="local" availability={{ ...INITIAL_AVAILABILITY, localUsable: true }} onMode={() => {}} onOpenSettings={() => {}} badge={null} />,
    );
    expect(tab('local').textContent).toBe('Local');
    expect(tab('local')).not.toBe(local);
    expect(tab('tee')).toBe(tee);
  });
});
