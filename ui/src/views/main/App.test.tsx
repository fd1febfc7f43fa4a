import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App, MENU_EVENTS } from './App';
import { type OpenDialogOptions } from '../../ipc';
import { flush, installFakeBackend, run, uninstallFakeBackend, type FakeBackend } from '../../testing/fakeBackend';

let fake: FakeBackend;
let listenersAtReady: Record<string, number> | null;

beforeEach(() => {
  fake = installFakeBackend();
  listenersAtReady = null;
  const ready = fake.ready.bind(fake);
  fake.ready = () => {
    listenersAtReady = Object.fromEntries(MENU_EVENTS.map((e) => [e, fake.listenerCount(e)]));
    ready();
  };
});

afterEach(() => {
  cleanup();
  uninstallFakeBackend();
});

const q = (sel: string) => document.querySelector<HTMLElement>(sel);
const qa = (sel: string) => [...document.querySelectorAll<HTMLElement>(sel)];

function emit(event: string) {
  act(() => fake.emit(event, null));
}

async function settle() {
  await act(() => flush(30));
}

async function emitAndSettle(event: string) {
  await act(async () => {
    fake.emit(event, null);
    await flush(30);
  });
}

const inputPaths = () => qa('.input-row').map((r) => r.dataset['inputPath']);

describe('main screen frame', () => {
  it('lays out the top bar and three panes with two splitters between them', () => {
    render(<App />);
    const body = q('.app > .body.body-3pane')!;
    expect(q('.app > .top-bar.trust-bar.trust-bar-local')).not.toBeNull();
    expect([...body.children].map((c) => c.className)).toEqual([
      'pane runs-pane',
      'splitter',
      'pane tree-pane',
      'splitter',
      'pane md-pane',
    ]);
    expect(q('.runs-pane')!.style.width).toBe('320px');
    expect(q('.tree-pane')!.style.width).toBe('320px');
    expect(qa('.splitter').every((s) => s.getAttribute('aria-hidden') === 'true')).toBe(true);
  });

  it('shows the mode tabs in order, disabled with their reasons until a mode is usable', () => {
    render(<App />);
    const tabs = screen.getAllByRole('tab');
    expect(tabs.map((t) => t.textContent)).toEqual(['Local (disabled)', 'Private Cloud (disabled)']);
    expect(tabs.map((t) => t.getAttribute('aria-selected'))).toEqual(['true', 'false']);
    expect(tabs.every((t) => (t as HTMLButtonElement).disabled)).toBe(true);
    expect(tabs[0]!.title).toBe('Set up a local model in Settings to enable Local mode.');
    expect(tabs[1]!.title).toBe('Set a Tinfoil API key in Settings to enable Private Cloud mode');
    expect(q('.mode-btn-local.active')).not.toBeNull();
    expect(q('.trust-text')!.textContent).toBe('🔒 Nothing leaves your machine. All processing is local.');
  });

  const setWidth = (w: number) => {
    (window as unknown as { innerWidth: number }).innerWidth = w;
    window.dispatchEvent(new Event('resize'));
  };

  it('resizes a pane by dragging its splitter, within its limits', () => {
    // The window the application opens: wide enough for both panes at their widest.
    setWidth(1440);
    render(<App />);
    const [runsSplit, middleSplit] = qa('.splitter');
    fireEvent.mouseDown(runsSplit!, { clientX: 320 });
    fireEvent.mouseMove(window, { clientX: 400 });
    expect(q('.runs-pane')!.style.width).toBe('400px');
    fireEvent.mouseMove(window, { clientX: -500 });
    expect(q('.runs-pane')!.style.width).toBe('180px');
    fireEvent.mouseUp(window);
    fireEvent.mouseMove(window, { clientX: 900 });
    expect(q('.runs-pane')!.style.width).toBe('180px');

    fireEvent.mouseDown(middleSplit!, { clientX: 504 });
    fireEvent.mouseMove(window, { clientX: 2000 });
    fireEvent.mouseUp(window);
    expect(q('.tree-pane')!.style.width).toBe('560px');
    expect(q('.runs-pane')!.style.width).toBe('180px');
    setWidth(1024);
  });

  it('narrows the left panes in a narrow window, so that the document pane keeps its room', async () => {
    setWidth(800);
    render(<App />);
    await settle();
    const runs = parseInt(q('.runs-pane')!.style.width, 10);
    const middle = parseInt(q('.tree-pane')!.style.width, 10);
    expect(800 - runs - middle - 8).toBe(320);
    expect(q('.app')!.style.getPropertyValue('--left-panes')).toBe(`${runs + middle + 8}px`);
    setWidth(1440);
    await settle();
    expect([q('.runs-pane')!.style.width, q('.tree-pane')!.style.width]).toEqual(['320px', '320px']);
    setWidth(1024);
  });
});

describe('the first-run wizard', () => {
  it('holds the keyboard: the chat and the panes behind it cannot be reached', async () => {
    fake.handlers.set('needs_wizard', () => true);
    render(<App />);
    await settle();
    const wizard = screen.getByRole('dialog');
    expect(wizard.contains(document.activeElement)).toBe(true);
    for (const sel of ['.body', '.top-bar', '.chatbot-helper-pill, .chatbot-helper-panel'])
      expect([sel, q(sel)!.closest('[inert]') !== null]).toEqual([sel, true]);
    for (let i = 0; i < 30; i++) {
      fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: i % 7 === 6 });
      expect(wizard.contains(document.activeElement)).toBe(true);
    }
  });
});

describe('chat panel beside the document pane', () => {
  const setWidth = (w: number) => {
    (window as unknown as { innerWidth: number }).innerWidth = w;
    window.dispatchEvent(new Event('resize'));
  };
  afterEach(() => setWidth(1024));

  it.each<[number, boolean]>([
    [1024, true],
    [1280, true],
    [1440, false],
    [1920, false],
  ])('at %i px wide the chat panel sits over the left panes: %s', async (width, over) => {
    setWidth(width);
    render(<App />);
    await settle();
    expect(q('.app')!.classList.contains('chat-over-panes')).toBe(over);
    expect(q('.app')!.style.getPropertyValue('--left-panes')).toBe('648px');
  });

  it('moves the panel back to the right when the window grows', async () => {
    setWidth(1024);
    render(<App />);
    await settle();
    await act(async () => setWidth(1600));
    expect(q('.app')!.classList.contains('chat-over-panes')).toBe(false);
  });
});

describe('start-up and the native menu', () => {
  it('registers every menu listener before telling the host it is ready, once', () => {
    render(<App />);
    expect(fake.readyCount).toBe(1);
    expect(listenersAtReady).toEqual(Object.fromEntries(MENU_EVENTS.map((e) => [e, 1])));
    expect(fake.callsOf('set_export_menu_enabled')).toEqual([
      { cmd: 'set_export_menu_enabled', args: { enabled: false } },
    ]);
  });

  it('opens Settings on "open-settings" and on the Settings button, again after closing', () => {
    render(<App />);
    expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull();
    emit('open-settings');
    expect(screen.getByRole('dialog', { name: 'Settings' })).not.toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    emit('open-settings');
    fireEvent.click(q('.modal-backdrop')!);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByTitle('Settings'));
    expect(screen.getByRole('dialog', { name: 'Settings' })).not.toBeNull();
    fireEvent.click(screen.getByRole('dialog'));
    expect(screen.getByRole('dialog', { name: 'Settings' })).not.toBeNull();
  });

  it.each([
    ['open-wizard', 'modal wizard-modal'],
    ['open-easy-wizard', 'modal wizard-modal wizard-modal-easy'],
  ])('"%s" closes Settings and opens the wizard, cancellable', async (event, classes) => {
    render(<App />);
    emit('open-settings');
    emit(event);
    await act(() => flush(20));
    expect(screen.getAllByRole('dialog').map((d) => d.className)).toEqual([classes]);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('answers "Add File…" and "Add Folder…" with the pickers and stages what they return', async () => {
    const asked: OpenDialogOptions[] = [];
    fake.openAnswer = (options) => {
      asked.push(options);
      return options.directory ? '/notes/trip' : ['/notes/a.md'];
    };
    fake.handlers.set('expand_paths', () => ['/notes/trip/b.md', '/notes/trip/c.txt']);
    render(<App />);
    await settle();
    await emitAndSettle('menu-add-file');
    expect(inputPaths()).toEqual(['/notes/a.md']);
    await emitAndSettle('menu-add-folder');
    expect(asked).toEqual([
      { multiple: true, directory: false },
      { directory: true, defaultPath: '/notes' },
    ]);
    expect(fake.callsOf('expand_paths').map((c) => c.args)).toEqual([{ paths: ['/notes/trip'] }]);
    expect(inputPaths()).toEqual(['/notes/a.md', '/notes/trip/b.md', '/notes/trip/c.txt']);
  });

  it('opens the export of the selected runs on "Export Selected…", and nothing without a selection', async () => {
    const done = run({ status: 'completed' });
    fake.handlers.set('list_runs', () => [done]);
    fake.handlers.set('export_default_dir', () => '/exports');
    render(<App />);
    await settle();
    await emitAndSettle('menu-export-selected');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.callsOf('export_default_dir')).toEqual([]);
    fireEvent.click(q(`li[data-run-id="${done.run_id}"]`)!);
    await emitAndSettle('menu-export-selected');
    expect(fake.callsOf('export_default_dir')).toHaveLength(1);
    expect(await screen.findByRole('dialog', { name: 'Privacy Level' })).not.toBeNull();
  });

  it('keeps answering the menu when the host cannot enable its menu item', async () => {
    fake.handlers.set('set_export_menu_enabled', () => {
      throw new Error('main window not found');
    });
    render(<App />);
    await settle();
    expect(fake.callsOf('set_export_menu_enabled')).toHaveLength(1);
    emit('open-settings');
    expect(screen.getByRole('dialog', { name: 'Settings' })).not.toBeNull();
  });

  it('stops listening when unmounted', () => {
    const view = render(<App />);
    act(() => view.unmount());
    for (const e of MENU_EVENTS) expect(fake.listenerCount(e)).toBe(0);
    expect(() => fake.emit('open-settings')).not.toThrow();
  });
});
