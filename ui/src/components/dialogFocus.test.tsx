import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { afterEach, describe, expect, it } from 'vitest';
import { ConfirmDialog } from './ConfirmDialog';
import { Modal, ModalCloseActions, ModalHeader } from './Modal';
import { modalDialogOpen } from './dialogFocus';
import { announce, LiveAnnouncer } from './announce';

afterEach(cleanup);

const active = () => document.activeElement as HTMLElement | null;
const tab = (shift = false) => fireEvent.keyDown(active() ?? document.body, { key: 'Tab', shiftKey: shift });

/** A page with a chat box and a Delete button that asks for confirmation. */
function Page() {
  const [asking, setAsking] = useState(false);
  return (
    <div class="app">
      <section class="pane">
        <button type="button" onClick={() => setAsking(true)}>
          Delete
        </button>
        <textarea aria-label="Message" />
      </section>
      {asking && (
        <ConfirmDialog title="Delete this run?" message="It goes for good." confirmLabel="Delete" onConfirm={() => {}} onCancel={() => setAsking(false)} />
      )}
    </div>
  );
}

function openConfirm() {
  render(<Page />);
  const opener = screen.getByRole('button', { name: 'Delete' });
  opener.focus();
  fireEvent.click(opener);
  return opener;
}

describe('modal dialog focus', () => {
  it('takes the focus on its safe button, not on the action it asks about', () => {
    openConfirm();
    expect(active()?.textContent).toBe('No, keep it');
    expect(modalDialogOpen()).toBe(true);
  });

  it('makes the page behind it inert and gives it back on close', () => {
    openConfirm();
    const pane = document.querySelector('.pane')!;
    expect(pane.hasAttribute('inert')).toBe(true);
    expect(document.querySelector('.modal-backdrop')!.hasAttribute('inert')).toBe(false);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(pane.hasAttribute('inert')).toBe(false);
    expect(modalDialogOpen()).toBe(false);
  });

  it('keeps Tab and Shift+Tab inside, wrapping at both ends', () => {
    openConfirm();
    const names = () => active()?.textContent;
    tab();
    expect(names()).toBe('Delete');
    expect(document.querySelector('.modal')!.contains(active())).toBe(true);
    tab();
    expect(names()).toBe('No, keep it');
    tab(true);
    expect(names()).toBe('Delete');
    expect(document.querySelector('.modal')!.contains(active())).toBe(true);
  });

  it('holds Shift+Tab as the web view hands it over: no key text, the Tab key by its place', () => {
    openConfirm();
    const shiftTab = () => fireEvent.keyDown(active()!, { key: 'Unidentified', code: 'Tab', shiftKey: true });
    expect(active()?.textContent).toBe('No, keep it');
    shiftTab();
    expect(active()?.textContent).toBe('Delete');
    shiftTab();
    expect(active()?.textContent).toBe('No, keep it');
    // Another key without text is not taken for Tab.
    fireEvent.keyDown(active()!, { key: 'Unidentified', code: 'KeyQ' });
    expect(active()?.textContent).toBe('No, keep it');
  });

  it('leaves the announcer outside its inert, so that it still speaks', () => {
    render(
      <>
        <LiveAnnouncer />
        <Page />
      </>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    const region = screen.getByTestId('live-announcer');
    expect(document.querySelector('.pane')!.closest('[inert]')).not.toBeNull();
    expect(region.closest('[inert]')).toBeNull();
    act(() => announce('Settings saved'));
    expect(region.textContent).toBe('Settings saved');
  });

  it('pulls the focus back when something behind it is focused', () => {
    openConfirm();
    screen.getByRole('textbox', { name: 'Message' }).focus();
    expect(active()?.textContent).toBe('No, keep it');
  });

  // Enter held on the control that opened the question (or let go late by a loaded machine)
  // repeats; the web view presses the focused button on each Enter not held back, which answered
  // the question as it opened, and the next repeat opened it again.
  it.each([
    ['a repeat on its button is held back', 'button', true, true],
    ['a first press on its button is its own', 'button', false, false],
    ['a repeat in a field adds its line', 'field', true, false],
  ])('%s', (_what, on, repeat, held) => {
    render(
      <Modal className="note-modal" label="Note" onClose={() => {}}>
        <textarea aria-label="Note text" />
        <button type="button">Keep</button>
      </Modal>,
    );
    const target = on === 'button' ? screen.getByRole('button', { name: 'Keep' }) : screen.getByRole('textbox', { name: 'Note text' });
    target.focus();
    expect(fireEvent.keyDown(target, { key: 'Enter', repeat })).toBe(!held);
  });

  it('returns the focus to the element that opened it', () => {
    const opener = openConfirm();
    fireEvent.click(screen.getByRole('button', { name: 'No, keep it' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(active()).toBe(opener);
  });
});

describe('which element a dialog focuses first', () => {
  it.each<[string, () => preact.JSX.Element, string]>([
    [
      'its first field, even after its header button',
      () => (
        <Modal className="m" label="Rename" onClose={() => {}}>
          <ModalHeader title="Rename" onClose={() => {}} />
          <input aria-label="Name" />
          <ModalCloseActions onClose={() => {}} />
        </Modal>
      ),
      'Name',
    ],
    [
      'a disabled field is passed over',
      () => (
        <Modal className="m" label="Key" onClose={() => {}}>
          <input aria-label="Locked" disabled />
          <input aria-label="Key" />
        </Modal>
      ),
      'Key',
    ],
    [
      'without fields, its first safe button',
      () => (
        <Modal className="m" label="Details" onClose={() => {}}>
          <button type="button" class="btn-danger">
            Remove
          </button>
          <ModalCloseActions onClose={() => {}} />
        </Modal>
      ),
      'Close',
    ],
  ])('%s', (_name, view, want) => {
    const View = view;
    render(<View />);
    const el = active()!;
    expect(el.getAttribute('aria-label') ?? el.textContent).toBe(want);
  });

  it('holds the focus on the box while loading, then hands it to the field that arrives', async () => {
    function Loading() {
      const [ready, setReady] = useState(false);
      return (
        <Modal className="m" label="Settings" onClose={() => {}}>
          {ready ? <input aria-label="Your name" /> : <p onClick={() => setReady(true)}>Loading…</p>}
        </Modal>
      );
    }
    render(<Loading />);
    expect(active()).toBe(screen.getByRole('dialog'));
    await act(async () => {
      fireEvent.click(screen.getByText('Loading…'));
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 10));
    });
    expect(active()).toBe(screen.getByRole('textbox', { name: 'Your name' }));
  });
});

describe('stacked dialogs', () => {
  function Stack() {
    const [inner, setInner] = useState(false);
    return (
      <div class="app">
        <button type="button">Behind</button>
        <Modal className="outer" label="Attestations" onClose={() => {}}>
          <button type="button" onClick={() => setInner(true)}>
            Details
          </button>
          {inner && (
            <Modal className="inner" label="Quote" onClose={() => setInner(false)} backdropClass="stacked">
              <ModalCloseActions onClose={() => setInner(false)} />
            </Modal>
          )}
        </Modal>
      </div>
    );
  }

  it('traps in the newest one and, when it closes, returns to the one below', () => {
    render(<Stack />);
    const details = screen.getByRole('button', { name: 'Details' });
    details.focus();
    fireEvent.click(details);
    expect(active()?.textContent).toBe('Close');
    tab();
    expect(active()?.textContent).toBe('Close');
    expect(details.hasAttribute('inert')).toBe(true);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(active()).toBe(details);
    expect(details.hasAttribute('inert')).toBe(false);
    expect(screen.getByRole('button', { name: 'Behind', hidden: true }).hasAttribute('inert')).toBe(true);
  });
});
