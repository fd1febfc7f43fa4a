import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { keepFocus } from '../../components/focusKeeper';
import { createFakeBridge, installBridge, type FakeBridge } from '../../ipc';
import { ChatPanel } from './ChatPanel';
import { newTurn, type ConvMeta, type Turn } from './chatModel';

const CONVO: ConvMeta = {
  id: '2026-03-01T10-00-00Z',
  created: '2026-03-01T10-00-00Z',
  label: 'abcd',
  display_label: 'Conversation 1',
  name: '2026-03-01T10-00-00Z-abcd',
  last_ts: null,
  short_id: 'abcd',
  alias: '',
};
const RUN = { run_id: 'run-a', label: 'journal.md', store_path: '/s', bound: true, created_at: '2026-03-01T09:00:00Z', short_id: '' };

let fake: FakeBridge;
let stored: unknown;
let nextTurnId: number;

/**
 * A fake of the chat backend that answers as the real one does: a question starts the chat
 * process if needed and is in flight until an answer ends; cancelling, or making a conversation
 * active while the process runs, stops the question in flight with "chatbot_stopped" (and
 * restarts the process).
 */
function setup(initial: unknown, extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  stored = initial;
  nextTurnId = 40;
  let inflight = false;
  const stopInflight = () => {
    if (!inflight) return;
    inflight = false;
    fake.emit('chatbot-event', { event: 'chatbot_stopped' });
  };
  fake = createFakeBridge({
    chatbot_list_conversations: () => [CONVO],
    chatbot_load_conversation: () => stored,
    chatbot_set_active_conversation: () => {
      stopInflight();
      return null;
    },
    chatbot_save_conversation: (a) => {
      stored = a.state;
      return null;
    },
    chatbot_list_runs: () => [RUN],
    chatbot_cancel: () => {
      stopInflight();
      return null;
    },
    chatbot: () => {
      inflight = true;
      return ++nextTurnId;
    },
    ...extra,
  });
  const emit = fake.emit.bind(fake);
  fake.emit = (event, payload) => {
    const kind = (payload as { event?: string } | null)?.event;
    if (event === 'chatbot-event' && (kind === 'chatbot_done' || kind === 'chatbot_error')) inflight = false;
    emit(event, payload);
  };
  installBridge(fake);
}

afterEach(() => {
  cleanup();
  installBridge(null);
  vi.useRealTimers();
});

const emit = (payload: unknown) => act(() => fake.emit('chatbot-event', payload));
const lastTurn = () => (stored as { turns: Turn[] }).turns.at(-1)!;

async function mountOpen(props = {}) {
  render(<ChatPanel {...props} />);
  await waitFor(() => expect(fake.callsOf('chatbot_set_active_conversation')).toHaveLength(1));
  if (!document.querySelector('.chatbot-helper-panel')) fireEvent.click(screen.getByLabelText('Open Chat About Your Data'));
}

async function ask(text: string) {
  const box = screen.getByPlaceholderText('Talk to your data, or just chat…');
  fireEvent.input(box, { target: { value: text } });
  fireEvent.keyDown(box, { key: 'Enter' });
  await waitFor(() => expect(fake.callsOf('chatbot').length).toBeGreaterThan(0));
  await act(async () => {});
}

describe('chat panel', () => {
  beforeEach(() => setup({ open: false, turns: [] }));

  it('says why a new conversation could not be made and keeps the one shown', async () => {
    setup({ open: false, turns: [] }, {
      chatbot_new_conversation: () => {
        throw new Error('failed to start sidecar: the conversations folder cannot be read: Too many open files');
      },
    });
    const notices: { title: string; text: string }[] = [];
    await mountOpen({ notify: (n: { title: string; text: string }) => notices.push(n) });
    fireEvent.click(document.querySelector<HTMLElement>('.chatbot-picker-toggle[aria-label^=Conversation]')!);
    fireEvent.click(document.querySelector<HTMLElement>('.chatbot-new-convo')!);
    await waitFor(() => expect(notices).toHaveLength(1));
    expect(notices[0]).toEqual({
      title: 'New conversation failed',
      text: 'A new conversation could not be made: failed to start sidecar: the conversations folder cannot be read: Too many open files',
    });
    expect(document.querySelector('.chatbot-picker-toggle[aria-label^=Conversation]')!.getAttribute('aria-label')).toContain('abcd');
  });

  // A save that fails (a full disk) is told once with its cause, not each time an answer that
  // streams in is saved again; told anew when saves fail again after one went through.
  it('says once why the conversation could not be saved, and again after a save that went through', async () => {
    const why = 'write "/h/.quillmere/chats/x/transcript.json": No space left on device (os error 28)';
    let full = true;
    setup({ open: true, turns: [] }, {
      chatbot_save_conversation: (a) => {
        if (full) throw new Error(why);
        stored = a.state;
        return null;
      },
    });
    const notices: { title: string; text: string }[] = [];
    await mountOpen({ notify: (n: { title: string; text: string }) => notices.push(n) });
    await ask('first?');
    emit({ event: 'chatbot_chunk', delta: 'One', turn_id: 41 });
    emit({ event: 'chatbot_done', resources: [], run: 'run-a', turn_id: 41 });
    await waitFor(() => expect(fake.callsOf('chatbot_save_conversation').length).toBeGreaterThan(1));
    await act(async () => {});
    expect(notices).toEqual([
      {
        title: 'Conversation not saved',
        text: 'This conversation could not be saved: write "/h/.quillmere/chats/x/transcript.json": No space left on device. It is saved again with its next change.',
      },
    ]);
    // Room again: the next change saves the whole conversation.
    full = false;
    await ask('second?');
    await waitFor(() => expect((stored as { turns: Turn[] }).turns.map((t) => t.q)).toEqual(['first?', 'second?']));
    expect(notices).toHaveLength(1);
    full = true;
    emit({ event: 'chatbot_done', resources: [], run: 'run-a', turn_id: 42 });
    await waitFor(() => expect(notices).toHaveLength(2));
  });

  it('asks, streams an answer with a citation, saves and opens the cited resource', async () => {
    const opened: unknown[] = [];
    await mountOpen({ onNavigate: (t: unknown) => opened.push(t) });
    await ask('  What about Ana?  ');
    expect(fake.callsOf('chatbot')[0].args).toEqual({ query: 'What about Ana?', history: [] });
    emit({ event: 'chatbot_retrieving', query: 'Ana', turn_id: 41 });
    expect(screen.getByText(/Searching your data for “Ana”…/)).toBeTruthy();
    emit({ event: 'chatbot_chunk', delta: 'Ana moved [7].', turn_id: 41 });
    emit({ event: 'chatbot_done', resources: [{ index: 7, kind: 'chunk', record_id: 'j.md@4', chunk_len: 12 }, { index: 8, kind: 'song', record_id: 'x' }], run: 'run-a', turn_id: 41 });
    await waitFor(() => expect(document.querySelector('.chatbot-resource')?.textContent).toContain('[1] chunk\u00a0·\u00a0j.md'));
    expect(document.querySelector('.chatbot-answer-text')!.textContent).toBe('Ana moved [1].');
    fireEvent.click(document.querySelector('.chatbot-helper-cite')!);
    expect(opened).toEqual([{ runId: 'run-a', relPath: '0-inputs/j.md', anchor: 'offset-4', chunkOffset: 4, chunkLen: 12 }]);
    // A resource without a target is listed, opens nothing and says so.
    fireEvent.click(document.querySelectorAll('.chatbot-resource')[1]);
    expect(opened).toHaveLength(1);
    expect(fake.callsOf('announce').map((c) => c.args).filter((a) => a?.['alert'])).toEqual([{ text: 'This resource has no record to open.', alert: true }]);
    expect(document.querySelectorAll('.chatbot-resource')[1].textContent).toContain('[2] song x');
    expect(lastTurn()).toMatchObject({ status: 'done', a: 'Ana moved [7].', runId: 'run-a' });
  });

  // Return on it did nothing and said nothing: the screen opens no run that is not listed.
  it('says why a resource of a run no longer listed opens nothing', async () => {
    await mountOpen({ onNavigate: () => false });
    await ask('What about Ana?');
    emit({ event: 'chatbot_chunk', delta: 'Ana moved [7].', turn_id: 41 });
    emit({ event: 'chatbot_done', resources: [{ index: 7, kind: 'chunk', record_id: 'j.md@4', chunk_len: 12 }], run: 'run-a', turn_id: 41 });
    await waitFor(() => expect(document.querySelector('.chatbot-resource')?.textContent).toContain('[1] chunk\u00a0·\u00a0j.md'));
    fireEvent.click(document.querySelector('.chatbot-resource')!);
    expect(fake.callsOf('announce').map((c) => c.args).filter((a) => a?.['alert'])).toEqual([
      { text: 'This resource cannot be opened: the run it comes from is no longer in the runs list (it was deleted).', alert: true },
    ]);
  });

  it('ignores events of an older turn and a late error after the answer finished', async () => {
    await mountOpen();
    await ask('first');
    emit({ event: 'chatbot_chunk', delta: 'stale', turn_id: 12 });
    emit({ event: 'chatbot_chunk', delta: 'fresh', turn_id: 41 });
    emit({ event: 'chatbot_done', resources: [], turn_id: 41 });
    emit({ event: 'chatbot_error', message: 'the chat process stopped unexpectedly', turn_id: 41 });
    expect(document.querySelector('.chatbot-answer-text')!.textContent).toBe('fresh');
    expect(document.querySelector('.chatbot-error')).toBeNull();
    expect(screen.getByText('No matching resources in your data.')).toBeTruthy();
    // The next question starts a new turn; a failing command shows its text in that turn.
    fake.handlers.set('chatbot', () => {
      throw new Error('sidecar write failed: Broken pipe');
    });
    await ask('second');
    await waitFor(() => expect(document.querySelector('.chatbot-error')!.textContent).toBe('sidecar write failed: Broken pipe'));
    expect(fake.callsOf('chatbot')[1].args!.history).toEqual([
      { role: 'user', content: 'first' },
      { role: 'assistant', content: 'fresh' },
    ]);
  });

  it('saves a streaming answer at most every 600 ms and its end at once', async () => {
    await mountOpen();
    await ask('q');
    vi.useFakeTimers();
    const saves = () => fake.callsOf('chatbot_save_conversation').length;
    const before = saves();
    for (let i = 0; i < 10; i++) emit({ event: 'chatbot_chunk', delta: `${i} `, turn_id: 41 });
    await act(async () => {});
    expect(saves()).toBe(before);
    await act(async () => void vi.advanceTimersByTime(600));
    expect(saves()).toBe(before + 1);
    emit({ event: 'chatbot_done', resources: [], turn_id: 41 });
    await act(async () => {});
    expect(saves()).toBe(before + 2);
    expect(lastTurn().status).toBe('done');
  });

  it('stop ends the answer at once and keeps what arrived', async () => {
    await mountOpen();
    await ask('q');
    emit({ event: 'chatbot_chunk', delta: 'part', turn_id: 41 });
    fireEvent.click(screen.getByLabelText('Stop generating'));
    await act(async () => {});
    expect(fake.callsOf('chatbot_cancel')).toHaveLength(1);
    expect(screen.getByLabelText('Send')).toBeTruthy();
    expect(document.querySelector('.chatbot-answer-text')!.textContent).toBe('part');
  });
});

describe('focus', () => {
  beforeEach(() => setup({ open: false, turns: [] }));
  const focused = () => document.activeElement as HTMLElement;
  const settle = () => act(async () => await new Promise((r) => setTimeout(r, 0)));

  it('the message box hands the focus to Stop while the answer streams, and takes it back at the end', async () => {
    const stop = keepFocus();
    try {
      await mountOpen();
      const box = screen.getByPlaceholderText('Talk to your data, or just chat…');
      box.focus();
      await ask('q');
      await settle();
      expect(focused().getAttribute('aria-label')).toBe('Stop generating');
      emit({ event: 'chatbot_chunk', delta: 'a', turn_id: 41 });
      emit({ event: 'chatbot_done', resources: [], turn_id: 41 });
      await settle();
      expect(focused()).toBe(box);
    } finally {
      stop();
    }
  });

  it('a panel left open at the last quit opens without the focus; opened by the pill, its message box takes it', async () => {
    setup({ open: true, turns: [] });
    render(<ChatPanel />);
    await waitFor(() => expect(document.querySelector('.chatbot-helper-panel textarea')).not.toBeNull());
    await settle();
    expect(focused()).toBe(document.body);
    fireEvent.click(screen.getByRole('button', { name: 'Collapse chat' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Open Chat About Your Data' }));
    await settle();
    expect(focused()).toBe(document.querySelector('.chatbot-helper-panel textarea'));
  });

  it('names its message box by its placeholder\'s words, not by the placeholder alone', async () => {
    setup({ open: true, turns: [] });
    render(<ChatPanel />);
    await waitFor(() => expect(document.querySelector('.chatbot-helper-panel textarea')).not.toBeNull());
    const box = document.querySelector<HTMLTextAreaElement>('.chatbot-helper-panel textarea')!;
    // A reader that takes no placeholder for a name says nothing of a box named by one alone.
    const named = box.getAttribute('aria-label') ?? (box.getAttribute('aria-labelledby') ? 'labelled' : box.labels?.[0]?.textContent);
    expect(named).toBe('Talk to your data, or just chat…');
    expect(screen.getByRole('textbox', { name: 'Talk to your data, or just chat…' })).toBe(box);
  });

  it('"Collapse chat" gives the focus to the pill', async () => {
    const stop = keepFocus();
    try {
      await mountOpen();
      const collapse = screen.getByRole('button', { name: 'Collapse chat' });
      collapse.focus();
      fireEvent.click(collapse);
      await settle();
      expect(focused()).toBe(screen.getByRole('button', { name: 'Open Chat About Your Data' }));
    } finally {
      stop();
    }
  });
});

describe('loading a conversation', () => {
  it('asks again a question cut off at quit, with the earlier turns as history, and restores the panel', async () => {
    const first: Turn = { ...newTurn(1, 'earlier', 5), status: 'done', a: 'yes', runId: 'run-a' };
    setup({ open: true, turns: [first, { ...newTurn(2, 'cut off', 6), a: 'half' }] });
    render(<ChatPanel />);
    await waitFor(() => expect(fake.callsOf('chatbot')).toHaveLength(1));
    expect(fake.callsOf('chatbot_cancel')).toHaveLength(1);
    expect(fake.callsOf('chatbot')[0].args).toEqual({
      query: 'cut off',
      history: [
        { role: 'user', content: 'earlier' },
        { role: 'assistant', content: 'yes' },
      ],
    });
    expect(fake.callsOf('chatbot_set_active_conversation')[0].args).toEqual({ id: CONVO.id, runId: 'run-a' });
    // The conversation was made active before the question went out, so the restart that comes
    // with it stopped nothing, and the answer is still awaited.
    const order = fake.calls.map((c) => c.cmd).filter((c) => c === 'chatbot' || c === 'chatbot_set_active_conversation');
    expect(order).toEqual(['chatbot_set_active_conversation', 'chatbot']);
    expect(document.querySelector('.chatbot-helper-panel')).not.toBeNull();
    emit({ event: 'chatbot_chunk', delta: 'again', turn_id: 41 });
    expect(document.querySelectorAll('.chatbot-answer-text')[1].textContent).toBe('again▌');
    emit({ event: 'chatbot_done', resources: [], turn_id: 41 });
    await waitFor(() => expect(lastTurn()).toMatchObject({ status: 'done', a: 'again' }));
  });

  // An empty conversation shown for one that could not be read would be saved over it: its turns
  // would be gone. The error shows in its place and is said, and nothing is saved or made active.
  it('never shows or saves a conversation it could not load, and loads it when picked again', async () => {
    const kept: Turn = { ...newTurn(1, 'kept', 5), status: 'done', a: 'yes' };
    const OTHER: ConvMeta = { ...CONVO, id: '2026-03-02T10-00-00Z', short_id: 'wxyz', display_label: 'Conversation 2', name: 'y' };
    let failing = true;
    const why = 'the transcript "/h/.quillmere/chats/x/transcript.json" cannot be read: Input/output error';
    setup({ open: true, turns: [kept] }, {
      chatbot_list_conversations: () => [CONVO, OTHER],
      chatbot_load_conversation: () => {
        if (failing) throw new Error(why);
        return stored;
      },
    });
    const said = `This conversation could not be loaded: ${why}`;
    render(<ChatPanel />);
    await waitFor(() => expect(fake.callsOf('announce').map((c) => c.args)).toContainEqual({ text: said, alert: true }));
    fireEvent.click(screen.getByLabelText('Open Chat About Your Data'));
    await act(async () => {});
    expect(screen.getByRole('alert').textContent).toBe(said);
    expect((screen.getByPlaceholderText('Talk to your data, or just chat…') as HTMLTextAreaElement).disabled).toBe(true);
    // Collapsing and opening the panel again is no save either.
    fireEvent.click(screen.getByRole('button', { name: 'Collapse chat' }));
    fireEvent.click(screen.getByLabelText('Open Chat About Your Data'));
    await act(async () => {});
    const pick = async (name: RegExp) => {
      fireEvent.click(screen.getByRole('button', { name: /Conversation \d/ }));
      await act(async () => {});
      fireEvent.click(screen.getByRole('menuitemradio', { name }));
      await act(async () => {});
    };
    // A switch that fails the same way.
    await pick(/Conversation 2/);
    await waitFor(() => expect(fake.callsOf('chatbot_load_conversation')).toHaveLength(2));
    expect(screen.getByRole('alert').textContent).toBe(said);
    expect(fake.callsOf('chatbot_save_conversation')).toHaveLength(0);
    expect(fake.callsOf('chatbot_set_active_conversation')).toHaveLength(0);
    // Picked again once it can be read, it is shown whole and saved as it was.
    failing = false;
    await pick(/Conversation 2/);
    await waitFor(() => expect(document.querySelector('.chatbot-answer-text')?.textContent).toBe('yes'));
    expect(screen.queryByRole('alert')).toBeNull();
    await waitFor(() => expect(fake.callsOf('chatbot_save_conversation').length).toBeGreaterThan(0));
    expect(stored).toMatchObject({ turns: [kept] });
    expect(fake.callsOf('chatbot_set_active_conversation').map((c) => c.args)).toEqual([{ id: OTHER.id, runId: undefined }]);
  });

  // With no listing there is no conversation a turn could be saved in: a chat shown empty would
  // take a question and keep its answer nowhere.
  it('says so when the conversations cannot be listed, takes no turn, and loads one picked once they can', async () => {
    const why = 'read "/h/.quillmere/chats/x/transcript.json": Permission denied';
    let failing = true;
    setup({ open: true, turns: [{ ...newTurn(1, 'kept', 5), status: 'done', a: 'yes' }] }, {
      chatbot_list_conversations: () => {
        if (failing) throw new Error(why);
        return [CONVO];
      },
    });
    render(<ChatPanel />);
    await waitFor(() => expect(fake.callsOf('announce').some((c) => String(c.args.text).includes(why))).toBe(true));
    fireEvent.click(screen.getByLabelText('Open Chat About Your Data'));
    await act(async () => {});
    const notice = screen.getByRole('alert');
    expect(notice.textContent).toContain('Your conversations could not be listed');
    expect(notice.textContent).toContain(why);
    const box = screen.getByPlaceholderText('Talk to your data, or just chat…') as HTMLTextAreaElement;
    expect(box.disabled).toBe(true);
    // The reason is the box's description, read with it.
    expect(box.getAttribute('aria-describedby')).toBe(notice.id);
    fireEvent.input(box, { target: { value: 'hello?' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await act(async () => {});
    expect(fake.callsOf('chatbot')).toHaveLength(0);
    expect(fake.callsOf('chatbot_save_conversation')).toHaveLength(0);
    // Once the listing works, the menu lists the conversations and one picked is shown.
    failing = false;
    fireEvent.click(screen.getByRole('button', { name: /Conversation/ }));
    await act(async () => {});
    fireEvent.click(await screen.findByRole('menuitemradio', { name: /Conversation 1/ }));
    await waitFor(() => expect(document.querySelector('.chatbot-answer-text')?.textContent).toBe('yes'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect((screen.getByPlaceholderText('Talk to your data, or just chat…') as HTMLTextAreaElement).disabled).toBe(false);
  });

  // The web view may hand the reader a button before its content is laid out (a conversation
  // picked again is drawn anew): a resource is named by its own label, the words it shows.
  it('names every resource of a conversation picked again by the words it shows', async () => {
    const OTHER: ConvMeta = { ...CONVO, id: '2026-03-02T10-00-00Z', short_id: 'wxyz', display_label: 'Conversation 2', name: 'x' };
    const resources = [
      { index: 1, kind: 'chunk', record_id: 'day3.md@0', label: 'chunk · day3' },
      { index: 2, kind: 'document', record_id: 'day1.md', label: 'document · day1' },
    ];
    const answered: Turn = { ...newTurn(1, 'garden?', 5), status: 'done', a: 'Ana [1].', runId: 'run-a', resources };
    setup({ open: true, turns: [answered] }, {
      chatbot_list_conversations: () => [CONVO, OTHER],
      chatbot_load_conversation: (a) => (a.id === OTHER.id ? { open: true, turns: [] } : { open: true, turns: [answered] }),
      chatbot_save_conversation: () => null,
    });
    render(<ChatPanel resolveResource={async () => null} />);
    await waitFor(() => expect(document.querySelectorAll('.chatbot-resource')).toHaveLength(2));
    for (const name of [/Conversation 2/, /Conversation 1/]) {
      fireEvent.click(screen.getByRole('button', { name: /^Conversation: / }));
      fireEvent.click(await screen.findByRole('menuitemradio', { name }));
      await act(async () => {});
    }
    await waitFor(() => expect(document.querySelectorAll('.chatbot-resource')).toHaveLength(2));
    const buttons = [...document.querySelectorAll<HTMLElement>('.chatbot-resource')];
    const words = (t: string | null) => (t ?? '').replace(/\s+/g, ' ').trim();
    expect(buttons.map((b) => words(b.getAttribute('aria-label')))).toEqual(buttons.map((b) => words(b.textContent)));
    expect(buttons.map((b) => words(b.textContent))).toEqual(['[1] chunk · day3 Mar 1', '[2] document · day1 Mar 1']);
  });

  it('opens a 200-turn conversation with every turn shown', async () => {
    const turns = Array.from({ length: 200 }, (_, i) => ({ ...newTurn(i + 1, `q${i}`, i), status: 'done', a: `answer ${i} [1]`, resources: [] }));
    setup({ open: true, turns });
    render(<ChatPanel />);
    await waitFor(() => expect(document.querySelectorAll('.chatbot-turn')).toHaveLength(200));
    expect(fake.callsOf('chatbot')).toHaveLength(0);
  });
});

describe('the conversation menu from the keyboard', () => {
  const OTHER: ConvMeta = { ...CONVO, id: '2026-03-02T10-00-00Z', short_id: 'wxyz', display_label: 'Conversation 2', name: 'x' };

  async function openPanel() {
    setup({ open: true, turns: [] }, { chatbot_list_conversations: () => [CONVO, OTHER] });
    render(<ChatPanel />);
    await waitFor(() => expect(fake.callsOf('chatbot_set_active_conversation')).toHaveLength(1));
    return screen.getByRole('button', { name: /Conversation 1/ });
  }
  const focused = () => document.activeElement as HTMLElement;
  const key = (k: string) => fireEvent.keyDown(focused(), { key: k });

  it('opens on Enter with the active conversation focused, moves with the arrows and picks with Enter', async () => {
    const toggle = await openPanel();
    expect(toggle.getAttribute('aria-haspopup')).toBe('menu');
    expect(toggle.tabIndex).toBe(0);
    toggle.focus();
    // Enter on a button clicks it, with no mouse press.
    fireEvent.click(toggle, { detail: 0 });
    await act(async () => {});
    const menu = screen.getByRole('menu', { name: 'Conversation' });
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    expect(focused()).toBe(screen.getByRole('menuitemradio', { name: /Conversation 1/ }));
    expect(focused().getAttribute('aria-checked')).toBe('true');
    // Every item is reached by the arrows only: Tab leaves the menu.
    const items = [...menu.querySelectorAll<HTMLElement>('[role^="menuitem"]')];
    expect(items.map((i) => i.textContent?.trim().slice(0, 14))).toEqual([
      '+ New conversa',
      'Conversation 1',
      '✎',
      '✕',
      'Conversation 2',
      '✎',
      '✕',
    ]);
    expect(items.every((i) => i.tabIndex === -1)).toBe(true);
    const walk: [string, number][] = [
      ['ArrowDown', 2],
      ['ArrowDown', 3],
      ['ArrowDown', 4],
      ['End', 6],
      ['ArrowDown', 0],
      ['ArrowUp', 6],
      ['Home', 0],
      ['ArrowUp', 6],
    ];
    for (const [k, at] of walk) {
      key(k);
      expect([k, items.indexOf(focused())]).toEqual([k, at]);
    }
    key('ArrowUp');
    key('ArrowUp');
    expect(focused().textContent).toMatch(/Conversation 2/);
    // Enter on the item clicks it: the conversation is switched to and focus returns to the toggle.
    fireEvent.click(focused(), { detail: 0 });
    await waitFor(() => expect(fake.callsOf('chatbot_load_conversation').at(-1)?.args).toEqual({ id: OTHER.id }));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(focused()).toBe(screen.getByRole('button', { name: /Conversation 2/ }));
  });

  it('opens with the down arrow and closes with Escape, giving focus back to the toggle', async () => {
    const toggle = await openPanel();
    toggle.focus();
    fireEvent.keyDown(toggle, { key: 'ArrowDown' });
    await act(async () => {});
    expect(focused().getAttribute('role')).toBe('menuitemradio');
    fireEvent.keyDown(focused(), { key: 'Escape' });
    await act(async () => {});
    expect(screen.queryByRole('menu')).toBeNull();
    expect(focused()).toBe(toggle);
  });

  it('a click with the mouse opens the menu without moving focus into it', async () => {
    const toggle = await openPanel();
    fireEvent.click(toggle, { detail: 1 });
    await act(async () => {});
    expect(screen.getByRole('menu')).toBeTruthy();
    expect(focused().getAttribute('role')).toBeNull();
  });
});

describe('the conversation menu', () => {
  beforeEach(() => setup({ open: false, turns: [] }));

  // A conversation whose transcript could not be read (a folder in its place) is listed without a
  // short id: its row shows none, rather than a bare "#".
  it.each([
    ['with a short id', 'abcd', /^Conversation 1 · #abcd · last active /],
    ['without one', '', /^Conversation 1 · last active /],
  ])('titles a conversation row %s by what it has', async (_name, shortId, title) => {
    setup({ open: true, turns: [] }, { chatbot_list_conversations: () => [{ ...CONVO, short_id: shortId }] });
    await mountOpen();
    fireEvent.click(screen.getByRole('button', { name: /^Conversation: / }));
    const menu = await screen.findByRole('menu', { name: 'Conversation' });
    const row = within(menu).getByRole('menuitemradio');
    expect(row.getAttribute('title')).toMatch(title);
    expect(row.getAttribute('title')).not.toMatch(/#( |$)/);
  });

  // The field was not said as it took the focus, and when it went (Escape, Enter) the focus fell to
  // the message box.
  it.each([
    ['Escape', 'Conversation 1', 0],
    ['Enter', 'Garden', 1],
  ])('a rename ended by %s gives the focus back to its Rename item', async (key, title, renames) => {
    setup({ open: false, turns: [] }, {
      chatbot_rename_conversation: (a) => ({ ...CONVO, alias: String(a['label']), display_label: String(a['label']) }),
    });
    await mountOpen();
    fireEvent.click(screen.getByRole('button', { name: /^Conversation: / }));
    const menu = await screen.findByRole('menu', { name: 'Conversation' });
    const rename = within(menu).getByRole('menuitem', { name: 'Rename Conversation 1' });
    rename.focus();
    fireEvent.click(rename);
    const field = document.activeElement as HTMLInputElement;
    expect(field.tagName).toBe('INPUT');
    expect(field.getAttribute('aria-label')).toBe('Rename Conversation 1');
    expect(fake.callsOf('announce').map((c) => c.args?.['text'])).toContain('Rename Conversation 1, text field');
    fireEvent.input(field, { target: { value: 'Garden' } });
    fireEvent.keyDown(field, { key });
    await act(async () => {});
    await waitFor(() => expect(fake.callsOf('chatbot_rename_conversation')).toHaveLength(renames));
    const back = screen.getByRole('menu', { name: 'Conversation' });
    expect(document.activeElement).toBe(within(back).getByRole('menuitem', { name: `Rename ${title}` }));
  });

  it('names a conversation\'s actions by the conversation\'s name, not its id', async () => {
    await mountOpen();
    fireEvent.click(screen.getByRole('button', { name: /^Conversation: / }));
    const menu = await screen.findByRole('menu', { name: 'Conversation' });
    expect(within(menu).getByRole('menuitem', { name: 'Delete Conversation 1' })).toBeTruthy();
    expect(within(menu).getByRole('menuitem', { name: 'Rename Conversation 1' })).toBeTruthy();
  });
});
