import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CopyButton, InlineCopyButton, COPIED_MS } from './copy';
import { ErrorBlock, StatusBadge, TracebackDetails } from './errors';
import { isHttpsUrl } from './links';
import { NoticeDialog } from './NoticeDialog';
import { createFakeBridge, installBridge } from '../ipc';

afterEach(() => {
  cleanup();
  installBridge(null);
  vi.useRealTimers();
});

describe('a notice', () => {
  // The reader says an alert dialog that takes the focus with the text it is described by: said
  // as a notification too, the notice was heard twice.
  it('takes the focus, is described by its text, and is said only by that', async () => {
    const fake = createFakeBridge({ announce: () => null });
    installBridge(fake);
    render(<NoticeDialog title="Settings could not be read" text="The file is not JSON." onClose={() => {}} />);
    await act(async () => {});
    const dialog = screen.getByRole('alertdialog', { name: 'Settings could not be read' });
    expect(document.activeElement).toBe(dialog);
    expect(document.getElementById(dialog.getAttribute('aria-describedby')!)?.textContent).toBe('The file is not JSON.');
    expect(fake.callsOf('announce')).toEqual([]);
  });

  // Its box holds the focus, so that the reader says it whole whatever had the focus before; the
  // keys a user closes it with still do, and Tab reaches its button.
  it('closes by Enter on its box, not by Enter on a control in it; Tab reaches OK', async () => {
    installBridge(createFakeBridge({ announce: () => null }));
    const onClose = vi.fn();
    render(<NoticeDialog title="Export had errors" text="r1: destination not a directory" onClose={onClose} />);
    await act(async () => {});
    const dialog = screen.getByRole('alertdialog', { name: 'Export had errors' });
    const ok = screen.getByRole('button', { name: 'OK' });
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement).toBe(ok);
    fireEvent.keyDown(ok, { key: 'Enter' });
    expect(onClose).not.toHaveBeenCalled();
    dialog.focus();
    fireEvent.keyDown(dialog, { key: 'Enter' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('shared components', () => {
  it('splits an error text at its first blank line into summary and collapsed traceback', () => {
    render(<ErrorBlock text={'key refused\n\nline one\nline two'} />);
    expect(screen.getByTestId('error-summary').textContent).toBe('key refused');
    const trace = screen.getByTestId('error-trace') as HTMLDetailsElement;
    expect([trace.open, trace.querySelector('summary')!.textContent, trace.querySelector('pre')!.textContent]).toEqual([
      false,
      'traceback',
      'line one\nline two',
    ]);
    expect(document.querySelector('.error')).not.toBeNull();
  });

  it.each<[string, Record<string, string>, boolean]>([
    ['nothing', {}, false],
    ['a summary with a given trace', { summary: 's', trace: 't', className: 'warn' }, true],
    ['text without a blank line takes the trace property', { text: 'only', trace: 'tb' }, true],
  ])('error block of %s', (_n, props, shown) => {
    const { container } = render(<ErrorBlock {...props} />);
    expect(container.firstChild !== null).toBe(shown);
  });

  it('renders no traceback for an empty or NoneType trace', () => {
    const { container } = render(
      <>
        <TracebackDetails trace="" />
        <TracebackDetails trace="NoneType: None" />
      </>,
    );
    expect(container.innerHTML).toBe('');
  });

  it('shows step status badges', () => {
    render(
      <>
        <StatusBadge done label="Key" />
        <StatusBadge done={false} />
      </>,
    );
    expect([...document.querySelectorAll('.wizard-status')].map((b) => [b.className, b.textContent])).toEqual([
      ['wizard-status done', '✓ Key'],
      ['wizard-status pending', '· pending'],
    ]);
  });

  it('copies, shows "Copied!" for a moment, and renders nothing for an empty text', async () => {
    vi.useFakeTimers();
    const clicks = vi.fn();
    render(<CopyButton onClick={clicks} testId="c" />);
    const b = screen.getByTestId('c');
    expect(b.title).toBe('Copy to clipboard');
    fireEvent.click(b);
    expect([clicks.mock.calls.length, b.title, b.textContent, b.classList.contains('copied')]).toEqual([1, 'Copied!', '✓', true]);
    act(() => {
      vi.advanceTimersByTime(COPIED_MS);
    });
    expect(b.title).toBe('Copy to clipboard');
    const { container } = render(<InlineCopyButton text="" />);
    expect(container.innerHTML).toBe('');
  });
});

describe('links taken from records', () => {
  it.each<[string, boolean]>([
    ['https://example.org/a.png', true],
    ['http://example.org/a.png', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['obsidian://open?vault=x', false],
    ['//example.org/x', false],
    ['not a url', false],
  ])('%s may become a link: %s', (url, want) => {
    expect(isHttpsUrl(url)).toBe(want);
  });
});
