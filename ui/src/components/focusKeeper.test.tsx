import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { afterEach, describe, expect, it } from 'vitest';
import { ConfirmDialog } from './ConfirmDialog';
import { focusLostFrom, keepFocus } from './focusKeeper';
import { Modal } from './Modal';

afterEach(cleanup);

const active = () => document.activeElement as HTMLElement | null;
const name = (el: HTMLElement | null) => el?.getAttribute('aria-label') ?? el?.textContent ?? null;
/** Lets the mutation observers see what changed. */
const settle = () => act(async () => await new Promise((r) => setTimeout(r, 0)));

function Kept({ children }: { children: preact.ComponentChildren }) {
  useEffect(() => keepFocus(), []);
  return <div class="app">{children}</div>;
}

/** A row of buttons, each of which goes away or is disabled when pressed. */
function Toolbar({ disable }: { disable: boolean }) {
  const [gone, setGone] = useState<string[]>([]);
  const names = ['Pause', 'Cancel', 'Export'];
  return (
    <Kept>
      <button type="button">Before</button>
      {names.map((n) =>
        disable ? (
          <button key={n} type="button" disabled={gone.includes(n)} onClick={() => setGone([...gone, n])}>
            {n}
          </button>
        ) : gone.includes(n) ? null : (
          <button key={n} type="button" onClick={() => setGone([...gone, n])}>
            {n}
          </button>
        ),
      )}
    </Kept>
  );
}

async function press(label: string) {
  const b = screen.getByRole('button', { name: label });
  b.focus();
  fireEvent.click(b);
  await settle();
}

describe('a control that goes away or is disabled', () => {
  it.each([
    ['removed', false],
    ['disabled', true],
  ])('%s: the focus goes to the control that follows, never the body', async (_name, disable) => {
    render(<Toolbar disable={disable} />);
    await press('Pause');
    expect(name(active())).toBe('Cancel');
    // The last one: the control before it.
    await press('Export');
    expect(name(active())).toBe('Cancel');
  });

  it('a row of a list hands the focus to the row now in its place, then to the one before', async () => {
    function List() {
      const [rows, setRows] = useState(['a', 'b', 'c']);
      return (
        <Kept>
          <ul role="listbox" aria-label="Runs">
            {rows.map((r, i) => (
              <li key={r} role="option" aria-selected={false} tabIndex={i === 0 ? 0 : -1}>
                {r}
              </li>
            ))}
          </ul>
          <button type="button" onClick={() => setRows((rs) => rs.filter((x) => x !== active()?.textContent))}>
            Remove focused
          </button>
        </Kept>
      );
    }
    render(<List />);
    const remove = screen.getByRole('button', { name: 'Remove focused' });
    const removeFocused = async () => {
      fireEvent.click(remove);
      await settle();
    };
    screen.getByText('b').focus();
    await removeFocused();
    expect(active()?.textContent).toBe('c');
    await removeFocused();
    expect(active()?.textContent).toBe('a');
  });

  it('goes to the successor it names: a place elsewhere, or its own row', async () => {
    function Named() {
      const [running, setRunning] = useState(true);
      const [started, setStarted] = useState(false);
      return (
        <Kept>
          <ul role="grid" aria-label="Runs">
            {started && (
              <li role="row" tabIndex={-1} data-run-id="new">
                new run
              </li>
            )}
            <li role="row" tabIndex={0} data-run-id="old">
              old run
              {running && (
                <button type="button" data-focus-successor='closest:[role="row"]' onClick={() => setRunning(false)}>
                  Pause
                </button>
              )}
            </li>
          </ul>
          <button type="button" disabled={started} data-focus-successor='.nothing || [role="grid"] [role="row"]' onClick={() => setStarted(true)}>
            Run
          </button>
          <button type="button">After</button>
        </Kept>
      );
    }
    render(<Named />);
    await press('Pause');
    expect(active()?.dataset['runId']).toBe('old');
    await press('Run');
    expect(active()?.dataset['runId']).toBe('new');
  });

  it('waits on the next successor for one that comes a little later, unless the user moves on', async () => {
    function Rerun() {
      const [phase, setPhase] = useState<'old' | 'starting' | 'listed'>('old');
      return (
        <Kept>
          <ul role="grid" aria-label="Runs">
            {phase === 'listed' && (
              <li role="row" tabIndex={-1} data-run-id="new">
                new run
              </li>
            )}
            <li role="row" tabIndex={0} data-run-id="old">
              old run
            </li>
          </ul>
          {phase === 'old' && (
            <button type="button" data-focus-successor='await:[data-run-id="new"] || [role="row"]' onClick={() => setPhase('starting')}>
              Run again
            </button>
          )}
          <button type="button" onClick={() => setPhase('listed')}>
            List
          </button>
        </Kept>
      );
    }
    for (const userMoves of [false, true]) {
      const view = render(<Rerun />);
      await press('Run again');
      expect(active()?.dataset['runId']).toBe('old');
      if (userMoves) screen.getByRole('button', { name: 'List' }).focus();
      fireEvent.click(screen.getByRole('button', { name: 'List' }));
      await settle();
      expect(userMoves ? name(active()) : active()?.dataset['runId']).toBe(userMoves ? 'List' : 'new');
      view.unmount();
    }
  });

  it('a control the user left for the page background is not followed', async () => {
    render(<Toolbar disable={false} />);
    const pause = screen.getByRole('button', { name: 'Pause' });
    pause.focus();
    pause.blur();
    await settle();
    fireEvent.click(pause);
    await settle();
    expect(active()).toBe(document.body);
  });

  // A view drawn in the same change asks where the focus was lost from before the keeper has heard
  // of the change: the keeper still moves the focus on.
  it('moves the focus on when a view drawn in the same change looked at the loss first', async () => {
    function Asks() {
      useLayoutEffect(() => {
        focusLostFrom('.elsewhere');
      }, []);
      return <p>Drawn in its place</p>;
    }
    function Swap() {
      const [gone, setGone] = useState(false);
      return (
        <Kept>
          <button type="button">Before</button>
          {gone ? (
            <Asks />
          ) : (
            <button type="button" onClick={() => setGone(true)}>
              Clear
            </button>
          )}
          <button type="button">After</button>
        </Kept>
      );
    }
    render(<Swap />);
    await press('Clear');
    expect(name(active())).toBe('After');
  });
});

describe('inside a dialog', () => {
  it('a button that waits for its work hands the focus on, not to the top of the dialog', async () => {
    function Verify() {
      const [busy, setBusy] = useState(false);
      return (
        <Kept>
          <Modal className="m" label="Settings" onClose={() => {}}>
            <input aria-label="Name" />
            <button type="button" disabled={busy} onClick={() => setBusy(true)}>
              Connect & verify
            </button>
            <button type="button">Done</button>
          </Modal>
        </Kept>
      );
    }
    render(<Verify />);
    expect(name(active())).toBe('Name');
    await press('Connect & verify');
    expect(name(active())).toBe('Done');
  });

  it('gives the focus to the successor of an opener that went away while it was open', async () => {
    function Delete() {
      const [asking, setAsking] = useState(false);
      const [selected, setSelected] = useState(true);
      return (
        <Kept>
          <ul role="grid" aria-label="Runs">
            <li role="row" tabIndex={0}>
              run
            </li>
          </ul>
          {selected && (
            <button type="button" data-focus-successor='[role="row"][tabindex="0"]' onClick={() => setAsking(true)}>
              Delete
            </button>
          )}
          <button type="button">Chat</button>
          {asking && (
            <ConfirmDialog
              title="Delete this run?"
              message="It goes for good."
              confirmLabel="Yes, delete"
              onConfirm={() => {
                setSelected(false);
                setAsking(false);
              }}
              onCancel={() => setAsking(false)}
            />
          )}
        </Kept>
      );
    }
    render(<Delete />);
    await press('Delete');
    fireEvent.click(screen.getByRole('button', { name: 'Yes, delete' }));
    await settle();
    expect(active()?.getAttribute('role')).toBe('row');
  });

  it('one nobody opened from a control gives the focus to the page\'s home part when it closes', async () => {
    function FirstLaunch() {
      const [open, setOpen] = useState(true);
      return (
        <Kept>
          <button type="button">Settings</button>
          <main data-focus-home>
            <button type="button">Add file</button>
          </main>
          {open && (
            <Modal className="wizard" label="Welcome" onClose={() => {}}>
              <button type="button" onClick={() => setOpen(false)}>
                Finish
              </button>
            </Modal>
          )}
          <button type="button">Chat</button>
        </Kept>
      );
    }
    (document.activeElement as HTMLElement | null)?.blur();
    render(<FirstLaunch />);
    expect(name(active())).toBe('Finish');
    fireEvent.click(screen.getByRole('button', { name: 'Finish' }));
    await settle();
    expect(name(active())).toBe('Add file');
  });
});
