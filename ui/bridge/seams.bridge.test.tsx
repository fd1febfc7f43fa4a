// Sequences whose order across the bridge matters, run by the page's own code against the real
// backend: the resumed chat question, the save of Settings when the main screen closes it, and a
// switch of the current run.

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { installBridge } from '../src/ipc';
import { MainScreen } from '../src/state/mainScreen';
import { App } from '../src/views/main/App';
import { ChatPanel } from '../src/views/chat/ChatPanel';
import { newTurn, type ConvMeta, type Turn } from '../src/views/chat/chatModel';
import { SettingsDialog } from '../src/views/settings/SettingsDialog';
import { headlessAvailable, makeHome, startHeadless, type Headless } from './headlessBridge.mjs';

let h: Headless | null = null;

afterEach(async () => {
  cleanup();
  installBridge(null);
  if (h) await h.stop();
  h = null;
});

function start(files: Record<string, string> = {}, options: Parameters<typeof startHeadless>[0] = {}): Headless {
  h = startHeadless({ home: makeHome(files), ...options });
  installBridge(h.bridge);
  return h;
}

const ask = <T,>(cmd: string, args?: object) => h!.bridge.invoke(cmd, args) as Promise<T>;
const WAIT = { timeout: 30000, interval: 50 };

describe.skipIf(!headlessAvailable())('against the headless driver', () => {
  it('a question cut off at quit is asked again after a restart and answered', async () => {
    const run = '2026-02-01T00-00-00Z-bbbb';
    start(
      { [`logs/${run}/stages/06-embeddings/vectors.db`]: 'not a database' },
      { env: { QUILLMERE_BUILTIN_TINFOIL_KEY: 'builtin-secret' } },
    );
    const meta = await ask<ConvMeta>('chatbot_new_conversation');
    // The backend's chat process is running now, as after any start; the page's saved state holds
    // a turn whose answer was cut off.
    const cut: Turn = { ...newTurn(1, 'what did I write about the garden?', Date.now()), a: 'half an ans' };
    await ask('chatbot_save_conversation', { id: meta.id, state: { open: true, turns: [cut] } });

    render(<ChatPanel />);
    await waitFor(() => expect(document.querySelector('.chatbot-turn-done .chatbot-answer-text')?.textContent).toBeTruthy(), WAIT);
    const saved = await ask<{ turns: Turn[] }>('chatbot_load_conversation', { id: meta.id });
    await waitFor(async () => {
      const last = (await ask<{ turns: Turn[] }>('chatbot_load_conversation', { id: meta.id })).turns.at(-1)!;
      expect(last.status).toBe('done');
      expect(last.a.length).toBeGreaterThan(0);
    }, WAIT);
    expect(saved.turns).toHaveLength(1);
    // The answer was not ended by the restart that making the conversation active brings.
    const kinds = h!.journal.flatMap((e) => ('event' in e && e.event === 'chatbot-event' ? [(e.payload as { event?: string }).event] : []));
    expect(kinds).not.toContain('chatbot_stopped');
  });

  it('an edit in Settings is stored when the dialog is taken away before it settled', async () => {
    start();
    await ask('update_config', { patch: { subject: 'Ann', local_setup_mode: 'verified' } });
    render(<SettingsDialog onClose={() => {}} onChanged={() => {}} />);
    const name = await screen.findByLabelText('Your name', undefined, WAIT);
    fireEvent.input(name, { target: { value: 'Bob' } });
    cleanup();
    await waitFor(async () => expect((await ask<Record<string, unknown>>('get_config'))['subject']).toBe('Bob'), WAIT);
  });

  // The page at start saves the staged files and the mode, and the conversation it shows: over
  // settings or a conversation that are not JSON, it would replace them with its defaults.
  it('a start on settings and a conversation that are not JSON keeps both as they were, and says so', async () => {
    const convo = '2026-03-01T10-00-00Z-abcd';
    const config = '{"subject": "Me", "categories": ["work", "family", "garden"], "mode": "local",}\n';
    const transcript = '{"open": true, "turns": [{"id": 1, "q": "Where did we walk?", "a": "Along the ri';
    const { home } = start(
      { 'config.json': config, [`chats/${convo}/transcript.json`]: transcript },
      { stub: { verify_attestation: () => ({ ok: true, provider: 'tinfoil', constituents: [] }) } },
    );
    const ctl = new MainScreen({ log: () => {}, alert: () => {} });
    render(<App controller={ctl} />);
    await waitFor(() => expect(ctl.state.startupDone).toBe(true), WAIT);
    expect(ctl.state.notices.map((n) => n.title)).toEqual(['Settings could not be read']);
    expect(ctl.state.notices[0]!.text).toContain('config.json');
    expect(ctl.state.wizard).toBeNull();
    await waitFor(() => expect(h!.journal.some((e) => 'cmd' in e && e.cmd === 'chatbot_load_conversation')).toBe(true), WAIT);
    await waitFor(() => expect(document.querySelector('.chatbot-load-error, .chatbot-helper-pill')).not.toBeNull(), WAIT);
    fireEvent.click(screen.getByRole('button', { name: 'OK' }));
    fireEvent.click(await screen.findByLabelText('Open Chat About Your Data', undefined, WAIT));
    await waitFor(() => expect(document.querySelector('.chatbot-load-error')?.textContent).toContain('is not JSON'), WAIT);
    const read = (rel: string) => readFileSync(join(home, '.quillmere', rel), 'utf8');
    expect(read('config.json')).toBe(config);
    expect(read(`chats/${convo}/transcript.json`)).toBe(transcript);
    expect(h!.journal.filter((e) => 'cmd' in e && (e.cmd === 'update_config' || e.cmd === 'chatbot_save_conversation'))).toEqual([]);
  });

  it('switching the current run draws the new run, and Clear returns to the staged files', async () => {
    const a = '2026-01-01T10-00-00Z-aaaa';
    const b = '2026-01-02T10-00-00Z-bbbb';
    const files: Record<string, string> = {};
    for (const [run, doc] of [
      [a, 'alpha'],
      [b, 'beta'],
    ] as const) {
      files[`logs/${run}/run.json`] = '{"agent":"app"}';
      files[`logs/${run}/stages/00-ingestion/documents/${doc}.md`] = `${doc} text`;
      files[`logs/${run}/stages/06-embeddings/phase_1_marker.json`] = '{}';
    }
    start(files, { stub: { verify_attestation: () => ({ ok: true, provider: 'tinfoil', constituents: [] }) } });
    await ask('update_config', { patch: { subject: 'Ann', local_setup_mode: 'verified' } });
    const ctl = new MainScreen({ log: () => {}, alert: () => {} });
    render(<App controller={ctl} />);
    await waitFor(() => expect(ctl.state.runs.map((r) => r.run_id).sort()).toEqual([a, b]), WAIT);
    const runOf = (id: string) => ctl.state.runs.find((r) => r.run_id === id)!;

    act(() => ctl.selectRunRow(runOf(a), { shift: false, toggle: false }));
    await screen.findByText(/^Inputs/, undefined, WAIT);
    act(() => ctl.navigateTo({ runId: a, relPath: '0-inputs/alpha' }));
    await waitFor(() => expect(document.querySelector('.md-pane')!.textContent).toContain('alpha text'), WAIT);
    expect(screen.getByLabelText('Back')).toBeTruthy();

    act(() => ctl.selectRunRow(runOf(b), { shift: false, toggle: false }));
    await waitFor(() => expect(ctl.state.tree.length).toBeGreaterThan(0), WAIT);
    await waitFor(() => {
      expect(document.querySelector('.md-pane')!.textContent).not.toContain('alpha text');
      expect(screen.queryByLabelText('Back')).toBeNull();
      expect(document.querySelector('.tree-pane')!.textContent).not.toMatch(/alpha/);
    }, WAIT);

    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    await waitFor(() => {
      expect(ctl.state.currentRunId).toBeNull();
      expect(document.querySelector('.tree-pane')!.textContent).not.toMatch(/beta|Inputs \(/);
    }, WAIT);
  });
});
