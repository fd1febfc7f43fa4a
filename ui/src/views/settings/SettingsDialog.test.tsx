import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { configHandlers, installFakeBackend, uninstallFakeBackend, flush, type FakeBackend } from '../../testing/fakeBackend';
import { renderApp } from '../../testing/renderApp';
import { SettingsDialog } from './SettingsDialog';
import { patchChanges } from './useSettingsForm';

let fake: FakeBackend;
let stored: Record<string, unknown>;
let keySet: boolean;

function setup(config: Record<string, unknown>, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  stored = { ...config };
  keySet = false;
  fake = installFakeBackend({
    ...configHandlers(stored),
    get_settings: () => ({ tinfoil_key_set: keySet, tinfoil_key_masked: keySet ? 'tk_…abcd' : null, bundled_key_set: false }),
    save_settings: (a) => {
      keySet = a['tinfoilKey'] !== '';
      return null;
    },
    verify_tinfoil_key: () => ({ ok: true }),
    app_version: () => '1.2.3',
    get_llm_cache_stats: () => ({ entries: 0, bytes: 0 }),
    ...handlers,
  });
}

async function open(props: Partial<Parameters<typeof SettingsDialog>[0]> = {}) {
  const onClose = vi.fn();
  const onChanged = vi.fn();
  render(<SettingsDialog onClose={onClose} onChanged={onChanged} {...props} />);
  await act(() => flush(20));
  return { onClose, onChanged };
}

async function wait(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
    await flush(20);
  });
}

const readyLocal = { subject: 'Ann', local_setup_mode: 'verified' };
// The verified mark's words (its glyph is a span of its own), or null when it is not shown.
const tick = () => document.querySelector('.verified-tick')?.textContent ?? null;

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  uninstallFakeBackend();
  vi.useRealTimers();
});

describe('what a screen reader hears', () => {
  const saidSaved = () => fake.callsOf('announce').filter((c) => c.args?.['text'] === 'Settings saved').length;

  it('says "Settings saved" once per settled save: none on opening, one for a word typed key by key', async () => {
    setup(readyLocal);
    await open();
    await wait(5000);
    expect(saidSaved()).toBe(0);
    const name = screen.getByLabelText('Your name');
    // Keys slower than the save's wait: each key is saved, the saves are said once.
    for (const v of ['Ann ', 'Ann B', 'Ann Bo']) {
      fireEvent.input(name, { target: { value: v } });
      await wait(800);
    }
    expect(fake.callsOf('update_config').length).toBeGreaterThanOrEqual(2);
    expect(saidSaved()).toBe(0);
    await wait(5000);
    expect(saidSaved()).toBe(1);
  });

  it.each([
    ['a new value', { subject: 'Bo' }, { subject: 'Ann' }, true],
    ['the value it holds', { subject: 'Ann', tone: { a: [1] } }, { subject: 'Ann', tone: { a: [1] } }, false],
    ['a key removed that is there', { tone: null }, { tone: 'warm' }, true],
    ['a key removed that is not there', { tone: null }, {}, false],
    ['a key added', { tone: 'warm' }, {}, true],
  ])('a patch of %s changes the stored settings: %s', (_what, patch, before, changes) => {
    expect(patchChanges(patch, before)).toBe(changes);
  });

  it.each([
    ['Local', 'Remove all Quillmere data…', 'Remove all data?', 'Remove All Data'],
    ['Local', 'Delete model', 'Delete local model?', 'Delete Model'],
    ['General', 'Wipe cache', 'Wipe LLM prompt cache?', 'Wipe Cache'],
  ])('the %s tab\'s "%s" asks the window with a safe default and the verb on its yes', async (tab, button, title, okLabel) => {
    setup(
      { ...readyLocal, local_backend: 'mlx' },
      { local_model_status: () => ({ downloaded: true, size_bytes: 5_000 }), get_llm_cache_stats: () => ({ entries: 3, bytes: 300 }) },
    );
    await open();
    fireEvent.click(screen.getByRole('tab', { name: tab }));
    await act(() => flush(20));
    fireEvent.click(screen.getByRole('button', { name: button }));
    await act(() => flush(20));
    expect(fake.confirmed.map((c) => c.options)).toEqual([expect.objectContaining({ title, okLabel, destructive: true })]);
    // Answered no: nothing is removed.
    expect(fake.calls.map((c) => c.cmd)).not.toContain(button === 'Wipe cache' ? 'wipe_llm_cache' : 'reset_quillmere');
  });

  it("names each model picker and reasoning switch of the Private Cloud tab by its row's stage", async () => {
    setup(readyLocal);
    await open();
    fireEvent.click(screen.getByRole('tab', { name: 'Private Cloud' }));
    fireEvent.click(screen.getAllByLabelText('Enable')[0]!);
    await act(() => flush(5));
    const names = (sel: string) => [...document.querySelectorAll(sel)].map((el) => el.getAttribute('aria-label'));
    const pickers = names('select.model-select[data-testid$="-model-select"]');
    const switches = names('input[data-testid$="-reasoning-toggle"]');
    expect(pickers.length).toBeGreaterThan(1);
    expect(pickers).toContain('Extract model');
    expect(switches).toContain('Extract reasoning');
    expect(switches).toContain('Chatbot reasoning');
    for (const list of [pickers, switches]) expect(new Set(list).size).toBe(list.length);
    // The change of Enable is saved here, not by the close of a case after this one.
    await wait(2000);
  });
});

describe('settings that could not be read', () => {
  // The form then holds the defaults: shown without a word they pass for the user's own, and
  // saved they would replace them.
  it('says the form shows the defaults, names why, and saves nothing typed or closed', async () => {
    const why = 'your settings in "/h/.quillmere/config.json" are not JSON (syntax error at line 1, column 60)';
    setup(readyLocal, {
      get_config: () => {
        throw new Error(why);
      },
    });
    const { onClose } = await open();
    const note = screen.getByText(/These are the defaults, not your settings/);
    expect(note.textContent).toContain(why);
    expect(fake.callsOf('announce').map((c) => c.args?.['text'])).toContain(note.textContent);
    expect((screen.getByLabelText('Your name') as HTMLInputElement).value).toBe('');
    fireEvent.input(screen.getByLabelText('Your name'), { target: { value: 'Bob' } });
    await wait(5000);
    fireEvent.keyDown(window, { key: 'Escape' });
    await wait(5000);
    expect(onClose).toHaveBeenCalled();
    expect(fake.callsOf('update_config')).toHaveLength(0);
    expect(fake.callsOf('save_settings')).toHaveLength(0);
  });
});

describe('saving', () => {
  it('saves once after typing settles, and not again while nothing changes', async () => {
    setup(readyLocal);
    const { onChanged } = await open();
    const name = screen.getByLabelText('Your name');
    for (const v of ['B', 'Bo', 'Bob']) {
      fireEvent.input(name, { target: { value: v } });
      await wait(200);
    }
    expect(fake.callsOf('update_config')).toHaveLength(0);
    await wait(400);
    expect(fake.callsOf('update_config').map((c) => (c.args?.['patch'] as Record<string, unknown>)['subject'])).toEqual(['Bob']);
    await wait(5000);
    expect(fake.callsOf('update_config')).toHaveLength(1);
    expect(onChanged).toHaveBeenCalledTimes(1);
  });

  it('a verified key is saved once, trimmed, and then the dialog stays quiet', async () => {
    setup(readyLocal);
    await open();
    fireEvent.click(screen.getByRole('tab', { name: 'Private Cloud' }));
    fireEvent.click(screen.getAllByLabelText('Enable')[0]!);
    await act(() => flush(5));
    fireEvent.input(screen.getByLabelText('API key'), { target: { value: ' tk_new ' } });
    await wait(2000);
    // An unverified key is never stored.
    expect(fake.callsOf('save_settings')).toHaveLength(0);
    fireEvent.click(screen.getByText('Connect & verify'));
    await act(() => flush(10));
    expect(fake.callsOf('verify_tinfoil_key')[0]?.args).toEqual({ key: 'tk_new' });
    await wait(600);
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([{ tinfoilKey: 'tk_new' }]);
    await wait(5000);
    expect(fake.callsOf('save_settings')).toHaveLength(1);
    expect(screen.getByText('tk_…abcd').className).toBe('masked-key');
  });

  it('a cleared key is removed by the save on close', async () => {
    setup(readyLocal);
    keySet = true;
    const { onClose } = await open();
    // The first save writes the provider, which this configuration lacks.
    await wait(1000);
    fake.resetCalls();
    fireEvent.click(screen.getByRole('tab', { name: 'Private Cloud' }));
    fireEvent.click(screen.getByText('Clear'));
    await wait(2000);
    expect(fake.callsOf('save_settings')).toHaveLength(0);
    fireEvent.keyDown(window, { key: 'Escape' });
    await act(() => flush(20));
    expect(onClose).toHaveBeenCalled();
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([{ tinfoilKey: '' }]);
    expect(keySet).toBe(false);
  });

  it('an edit made while a save runs is saved after it when the dialog closes', async () => {
    setup(readyLocal);
    const { onClose } = await open();
    const release = fake.gate('update_config');
    fireEvent.input(screen.getByLabelText('Your name'), { target: { value: 'Bo' } });
    await wait(600);
    expect(screen.getByText('Saving…')).toBeTruthy();
    fireEvent.input(screen.getByLabelText('Your name'), { target: { value: 'Bob' } });
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalled();
    cleanup();
    release();
    await act(() => flush(40));
    expect(fake.callsOf('update_config').map((c) => (c.args?.['patch'] as Record<string, unknown>)['subject'])).toEqual(['Bo', 'Bob']);
    expect(stored['subject']).toBe('Bob');
  });

  it('an edit is saved when the main screen takes the dialog away', async () => {
    setup(readyLocal);
    const ctl = await renderApp();
    act(() => ctl.openSettings());
    await act(() => flush(20));
    fireEvent.input(screen.getByLabelText('Your name'), { target: { value: 'Bob' } });
    await wait(100);
    // The menu's "Onboarding Wizard…" closes Settings before it opens the wizard.
    await act(async () => {
      fake.emit('open-wizard', null);
      await flush(40);
    });
    expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull();
    expect(stored['subject']).toBe('Bob');
  });

  it('Clear after checking the stored key drops the check: with nothing else set up the gate shows', async () => {
    setup({ subject: 'Ann', local_setup_mode: 'skipped', tee_provider: 'tinfoil' });
    keySet = true;
    await open();
    fireEvent.click(screen.getByRole('tab', { name: 'Private Cloud' }));
    fireEvent.click(screen.getByText('Connect & verify'));
    await act(() => flush(10));
    expect(fake.callsOf('verify_tinfoil_key').map((c) => c.args)).toEqual([{}]);
    expect(screen.getByText('Reverify')).toBeTruthy();
    fireEvent.click(screen.getByText('Clear'));
    await act(() => flush(5));
    expect([tick(), screen.queryByText('Reverify')]).toEqual([null, null]);
    expect(screen.getByText(/You need at least one of Local or Private Cloud/)).toBeTruthy();
    await wait(2000);
    expect(fake.callsOf('save_settings')).toHaveLength(0);
  });

  it('a key stored unverified is not shown as verified until a check of it passes', async () => {
    setup({ subject: 'Ann', local_setup_mode: 'skipped', tee_provider: 'tinfoil', tinfoil_key_unverified: true });
    keySet = true;
    await open();
    fireEvent.click(screen.getByRole('tab', { name: 'Private Cloud' }));
    await act(() => flush(5));
    expect(tick()).toBeNull();
    expect(screen.getByText('Stored, not verified yet')).toBeTruthy();
    fireEvent.click(screen.getByText('Connect & verify'));
    await act(() => flush(10));
    expect(tick()).toBe('✓ verified');
    expect(screen.queryByText('Stored, not verified yet')).toBeNull();
    expect(fake.callsOf('update_config').map((c) => c.args?.['patch'])).toEqual([{ tinfoil_key_unverified: null }]);
    expect(stored['tinfoil_key_unverified']).toBeUndefined();
    // The save on closing ends here, and does not bring the mark back.
    cleanup();
    await wait(600);
    expect(fake.callsOf('update_config')).toHaveLength(2);
    expect(stored['tinfoil_key_unverified']).toBeUndefined();
  });

  it('a failed save shows its text and is tried again', async () => {
    let fail = true;
    setup(readyLocal, {
      update_config: (a) => {
        if (fail) throw new Error('disk full');
        return configHandlers(stored).update_config!(a);
      },
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await open();
    fireEvent.input(screen.getByLabelText('Your name'), { target: { value: 'Cy' } });
    await wait(600);
    expect(screen.getByText('disk full')).toBeTruthy();
    fail = false;
    await wait(600);
    expect(fake.callsOf('update_config')).toHaveLength(2);
  });

  it('with nothing set up, the gate hint shows and nothing is saved', async () => {
    setup({ subject: 'Ann', local_setup_mode: 'skipped' });
    await open();
    fireEvent.input(screen.getByLabelText('Your name'), { target: { value: 'Bo' } });
    await wait(2000);
    expect(screen.getByText(/You need at least one of Local or Private Cloud/)).toBeTruthy();
    expect(fake.callsOf('update_config')).toHaveLength(0);
  });
});

describe('categories', () => {
  it('lower-cases what is typed, and a row with a blank blocks saving until fixed', async () => {
    setup(readyLocal);
    await open();
    const first = screen.getByTestId('category-input-0') as HTMLInputElement;
    fireEvent.input(first, { target: { value: 'Big Family' } });
    await wait(2000);
    expect(first.value).toBe('big family');
    expect(screen.getByTestId('category-error-0').textContent).toBe('Letters, digits, hyphens only — no spaces');
    expect(fake.callsOf('update_config')).toHaveLength(0);
    fireEvent.input(first, { target: { value: 'big-family' } });
    await wait(600);
    const patch = fake.callsOf('update_config')[0]?.args?.['patch'] as Record<string, unknown>;
    expect((patch['categories'] as string[])[0]).toBe('big-family');
  });
});

describe('updates', () => {
  it('follows "update-progress" events and reports a signature failure with Try again', async () => {
    let fail = false;
    setup(readyLocal, {
      check_update: () => ({ available_version: '2.0.0', body: 'notes' }),
      download_and_install_update: () => new Promise((_, reject) => setTimeout(() => fail && reject(new Error('signature mismatch')), 100)),
    });
    await open();
    fireEvent.click(screen.getByText('Check for updates'));
    await act(() => flush(10));
    expect(screen.getByText('Update available: v2.0.0')).toBeTruthy();
    // The check's button is gone: the focus moves on to "Update now", which scrolls it into view.
    expect(document.activeElement).toBe(screen.getByText('Update now'));
    fireEvent.click(screen.getByText('Update now'));
    await act(() => flush(5));
    act(() => fake.emit('update-progress', JSON.stringify({ phase: 'download', downloaded: 'x', total: 100 })));
    expect(screen.getByText(/^Downloading v2\.0\.0…/)).toBeTruthy();
    act(() => fake.emit('update-progress', JSON.stringify({ phase: 'installing' })));
    expect(screen.getByText('Installing v2.0.0…')).toBeTruthy();
    fail = true;
    await wait(200);
    expect(screen.getByTestId('update-error').textContent).toMatch(/^⚠ Signature verification failed/);
    expect(screen.getByText('Try again')).toBeTruthy();
  });
});

describe('a check for updates by the keyboard', () => {
  // The button was taken away while the check ran: the focus fell to the control before it, and a
  // failed check was shown with no role, so that a screen reader said neither.
  it.each([
    ['up to date', () => ({}), 'Check for updates', null],
    [
      'failed',
      () => {
        throw new Error('Updates are not set up in this build');
      },
      'Retry',
      "Couldn't check for updates: Updates are not set up in this build",
    ],
  ])('%s: the focus stays on the check, and the result is said', async (_what, check, label, alert) => {
    setup(readyLocal, { check_update: check });
    await open();
    const button = screen.getByRole('button', { name: 'Check for updates' });
    button.focus();
    const release = fake.gate('check_update');
    fireEvent.click(button);
    await act(() => flush(5));
    expect(screen.getByText('Checking for updates…')).toBeTruthy();
    expect(document.activeElement).toBe(button);
    // Pressed again while it checks, it asks nothing more.
    fireEvent.click(button);
    release();
    await act(() => flush(10));
    expect(fake.callsOf('check_update')).toHaveLength(1);
    expect(document.activeElement).toBe(button);
    expect(button.textContent).toBe(label);
    const alerts = fake.callsOf('announce').filter((c) => c.args?.['alert'] === true).map((c) => c.args?.['text']);
    if (alert) {
      expect(screen.getByRole('alert').textContent).toBe(alert);
      expect(alerts).toEqual([alert]);
    } else {
      expect(screen.getAllByRole('status').some((s) => /Up to date/.test(s.textContent ?? ''))).toBe(true);
      expect(alerts).toEqual([]);
    }
  });
});

describe('the service key', () => {
  const KEY = 'tk_live_Secret0123456789';

  /** Every console call's arguments, as text. */
  function consoleText(): () => string {
    const seen: string[] = [];
    for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
        seen.push(args.map((a) => (a instanceof Error ? `${a.message} ${a.stack ?? ''}` : typeof a === 'string' ? a : JSON.stringify(a))).join(' '));
      });
    }
    return () => seen.join('\n');
  }

  /** Enables Private Cloud (no key is on file) and types into the key field. */
  async function typeKey(value: string) {
    fireEvent.click(screen.getByRole('tab', { name: 'Private Cloud' }));
    fireEvent.click(screen.getAllByLabelText('Enable')[0]!);
    await act(() => flush(5));
    const field = screen.getByLabelText('API key') as HTMLInputElement;
    fireEvent.input(field, { target: { value } });
    return field;
  }

  it('shows a stored key only masked, and a typed key only in a password field that empties once saved', async () => {
    setup(readyLocal);
    await open();
    const field = await typeKey(` ${KEY} `);
    expect([field.type, field.getAttribute('autocomplete')]).toEqual(['password', 'off']);
    fireEvent.click(screen.getByText('Connect & verify'));
    await act(() => flush(10));
    await wait(600);
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([{ tinfoilKey: KEY }]);
    expect(screen.getByText('tk_…abcd').className).toBe('masked-key');
    expect(screen.queryByLabelText('API key')).toBeNull();
    expect(document.body.innerHTML).not.toContain(KEY);
    expect([...document.querySelectorAll('input')].some((i) => i.value.includes(KEY))).toBe(false);
  });

  it('keeps the key out of the console and the page when the check and the save fail with texts that quote it', async () => {
    const logged = consoleText();
    let verifyFails = true;
    let saveFails = true;
    setup(readyLocal, {
      verify_tinfoil_key: (a) => {
        if (verifyFails) throw new Error(`Invalid API key — the service refused ${String(a['key'])}\n\nHTTP 401 for Bearer ${String(a['key'])}`);
        return null;
      },
      save_settings: (a) => {
        if (saveFails) throw new Error(`write .env: cannot store ${String(a['tinfoilKey'])}`);
        keySet = true;
        return null;
      },
    });
    const { onClose } = await open();
    await typeKey(KEY);
    fireEvent.click(screen.getByText('Connect & verify'));
    await act(() => flush(10));
    expect(screen.getByTestId('error-summary').textContent).toBe('Invalid API key — the service refused [redacted]');
    verifyFails = false;
    fireEvent.click(screen.getByText('Connect & verify'));
    await act(() => flush(10));
    await wait(600); // the auto-save fails and logs its error
    expect(fake.callsOf('save_settings')).toHaveLength(1);
    expect(screen.getByText('write .env: cannot store [redacted]')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' }); // the save on close fails too
    await act(() => flush(20));
    expect(onClose).toHaveBeenCalled();
    expect(fake.callsOf('save_settings').length).toBeGreaterThanOrEqual(2);
    expect(logged()).toContain('[redacted]');
    expect(logged()).not.toContain(KEY);
    expect(document.body.innerHTML).not.toContain(KEY);
    saveFails = false;
  });
});

describe('focus while the key is checked', () => {
  it('"Connect & verify" keeps the focus while it checks, and a second press starts no second check', async () => {
    // The page's mutation observers run on real timers.
    vi.useRealTimers();
    const settle = () => act(async () => await new Promise((r) => setTimeout(r, 5)));
    let answer: (v: unknown) => void = () => {};
    setup(readyLocal, { verify_tinfoil_key: () => new Promise((r) => (answer = r)) });
    await open();
    fireEvent.click(screen.getByRole('tab', { name: 'Private Cloud' }));
    fireEvent.click(screen.getAllByLabelText('Enable')[0]!);
    await act(() => flush(5));
    fireEvent.input(screen.getByLabelText('API key'), { target: { value: 'tk_new' } });
    const verify = screen.getByText('Connect & verify');
    verify.focus();
    fireEvent.click(verify);
    await settle();
    expect(verify.textContent).toBe('Checking…');
    expect(document.activeElement).toBe(verify);
    expect([verify.hasAttribute('disabled'), verify.getAttribute('aria-disabled')]).toEqual([false, 'true']);
    fireEvent.click(verify);
    await settle();
    expect(fake.callsOf('verify_tinfoil_key')).toHaveLength(1);
    answer({ ok: true });
    await settle();
    expect(document.activeElement).toBe(verify);
  });
});

