// A held key acts once: its repeats answer no question of the page and open none.
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { afterEach, describe, expect, it } from 'vitest';
import { Modal } from './Modal';
import { NoticeDialog } from './NoticeDialog';

afterEach(cleanup);

/** A button that opens a question, a field, and the question: each open counted. */
function Page({ notice }: { notice?: boolean }) {
  const [asking, setAsking] = useState(false);
  const [opened, setOpened] = useState(0);
  const ask = () => {
    setAsking(true);
    setOpened((n) => n + 1);
  };
  return (
    <div class="app">
      <button type="button" onKeyDown={(e) => e.key === 'Enter' && ask()}>
        Export
      </button>
      <textarea aria-label="Message" />
      <output data-testid="opened">{opened}</output>
      {asking &&
        (notice ? (
          <NoticeDialog title="Export skipped" text="Nothing was written." onClose={() => setAsking(false)} />
        ) : (
          <Modal className="q" label="Replace?" onClose={() => setAsking(false)}>
            <button type="button">Skip</button>
          </Modal>
        ))}
    </div>
  );
}

const opened = () => Number(screen.getByTestId('opened').textContent);

describe('a key held down', () => {
  // A repeat of Enter on the control that opened a question (the focus back on it once the
  // question closed) opened the question again, one more for each answered by the repeats.
  it.each([
    ['a first press on a button opens the question', 'Export', false, 1],
    ['a repeat on the button that opens it opens nothing', 'Export', true, 0],
    ['a repeat in a field still adds its line', 'Message', true, 0],
  ])('%s', (_what, name, repeat, asked) => {
    render(<Page />);
    const target = name === 'Message' ? screen.getByRole('textbox', { name }) : screen.getByRole('button', { name });
    target.focus();
    const acted = fireEvent.keyDown(target, { key: 'Enter', repeat });
    expect(opened()).toBe(asked);
    // The web view presses a button on an Enter whose default is not prevented.
    expect(acted).toBe(!(repeat && name !== 'Message'));
  });

  // A message takes the focus on its box, and Enter on the box closes it: its repeats closed the
  // message before the reader had said it.
  it.each([
    ['a repeat leaves the message open', true, true],
    ['a first press closes it', false, false],
  ])('%s', (_what, repeat, stays) => {
    render(<Page notice />);
    fireEvent.keyDown(screen.getByRole('button', { name: 'Export' }), { key: 'Enter' });
    const box = screen.getByRole('alertdialog', { name: 'Export skipped' });
    expect(document.activeElement).toBe(box);
    fireEvent.keyDown(box, { key: 'Enter', repeat });
    expect(screen.queryByRole('alertdialog') !== null).toBe(stays);
  });

  it('closes with a held Escape the newest dialog only', () => {
    function Stacked() {
      const [lower, setLower] = useState(true);
      const [upper, setUpper] = useState(true);
      return (
        <>
          {lower && (
            <Modal className="a" label="Settings" onClose={() => setLower(false)}>
              <button type="button">Close</button>
            </Modal>
          )}
          {upper && (
            <Modal className="b" label="Reset?" backdropClass="stacked" onClose={() => setUpper(false)}>
              <button type="button">Keep</button>
            </Modal>
          )}
        </>
      );
    }
    render(<Stacked />);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'Reset?' })).toBeNull();
    fireEvent.keyDown(document.activeElement!, { key: 'Escape', repeat: true });
    expect(screen.getByRole('dialog', { name: 'Settings' })).toBeTruthy();
  });
});
