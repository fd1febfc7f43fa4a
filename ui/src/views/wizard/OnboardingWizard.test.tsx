import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { configHandlers, flush, installFakeBackend, uninstallFakeBackend, type FakeBackend } from '../../testing/fakeBackend';
import { renderApp } from '../../testing/renderApp';
import { OnboardingWizard } from './OnboardingWizard';
import { GATE_HINTS } from './rules';

let fake: FakeBackend;
let stored: Record<string, unknown>;
let envKey: string | null;

const KEY = 'tk_live_SECRET_9f8e7d6c';

interface Setup {
  config?: Record<string, unknown>;
  key?: string | null;
  builtIn?: boolean;
  downloaded?: boolean;
  handlers?: Record<string, (a: Record<string, unknown>) => unknown>;
}

function setup({ config = {}, key = null, builtIn = false, downloaded = false, handlers = {} }: Setup = {}) {
  stored = { ...config };
  envKey = key;
  let modelPresent = downloaded;
  fake = installFakeBackend({
    ...configHandlers(stored),
    get_settings: () => ({
      tinfoil_key_set: envKey !== null,
      tinfoil_key_masked: envKey === null ? null : `••••••••${envKey.slice(-4)}`,
      bundled_key_set: builtIn,
    }),
    save_settings: (a) => {
      const k = a['tinfoilKey'];
      if (typeof k === 'string') envKey = k === '' ? null : k;
      return null;
    },
    local_model_status: () => ({ model: 'org/m', downloaded: modelPresent, os_supported: true, path: '/m', size_bytes: modelPresent ? 4096 : 0 }),
    download_mlx_model: () => {
      fake.emit('model-download-progress', JSON.stringify({ status: 'downloading', message: 'weights', pct: 50 }));
      modelPresent = true;
      return null;
    },
    setup_local: () => null,
    verify_tinfoil_key: () => null,
    ...handlers,
  });
}

async function open(props: { easy?: boolean; allowCancel?: boolean } = {}) {
  const onComplete = vi.fn();
  const onCancel = vi.fn();
  render(<OnboardingWizard onComplete={onComplete} onCancel={onCancel} {...props} />);
  await settle();
  return { onComplete, onCancel };
}

async function settle() {
  await act(() => flush(20));
}

const q = (sel: string) => document.querySelector<HTMLElement>(sel);
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const gateHint = () => q('.wizard-gate-hint')?.textContent ?? null;
const patches = () => fake.callsOf('update_config').map((c) => c.args?.['patch']);

async function typeName(text: string) {
  fireEvent.input(screen.getByLabelText('Your name'), { target: { value: text } });
  await settle();
}

async function choose(label: string) {
  fireEvent.click(screen.getByRole('radio', { name: new RegExp(`^${label}`) }));
  await settle();
}

async function clickAndSettle(name: string) {
  fireEvent.click(button(name));
  await settle();
}

afterEach(() => {
  cleanup();
  uninstallFakeBackend();
  vi.restoreAllMocks();
});

describe('easy form', () => {
  it('on a first run cannot be cancelled, and a name with Enter finishes in Private Cloud', async () => {
    setup({ builtIn: true });
    const { onComplete, onCancel } = await open({ easy: true });
    expect(q('.modal.wizard-modal.wizard-modal-easy')).not.toBeNull();
    expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(q('.modal-backdrop')!);
    expect(onCancel).not.toHaveBeenCalled();
    expect(gateHint()).toBe(GATE_HINTS.name);
    expect(button('Finish').disabled).toBe(true);

    const name = screen.getByLabelText('Your name');
    expect(document.activeElement).toBe(name);
    fireEvent.keyDown(name, { key: 'Enter' });
    await settle();
    expect(fake.callsOf('update_config')).toHaveLength(0);

    await typeName('  Jane Smith ');
    fireEvent.keyDown(name, { key: 'Enter' });
    fireEvent.keyDown(name, { key: 'Enter' });
    await settle();
    expect(patches()).toEqual([{ subject: 'Jane Smith', mode: 'tee', tee_provider: 'tinfoil' }]);
    expect(fake.callsOf('save_settings')).toHaveLength(0);
    expect(onComplete.mock.calls).toEqual([['tee']]);
    expect(button('Saving…').disabled).toBe(true);
  });

  it('opened from the menu cancels on Escape, the backdrop and Cancel', async () => {
    setup({ builtIn: true, config: { subject: 'Ann' } });
    const { onCancel } = await open({ easy: true, allowCancel: true });
    expect((screen.getByLabelText('Your name') as HTMLInputElement).value).toBe('Ann');
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(q('.modal-backdrop')!);
    fireEvent.click(q('.modal')!);
    fireEvent.click(button('Cancel'));
    expect(onCancel).toHaveBeenCalledTimes(3);
  });

  it('a failing save shows the error and Finish can be pressed again', async () => {
    let fail = true;
    setup({
      builtIn: true,
      handlers: {
        update_config: () => {
          if (fail) throw new Error('write config.json: disk full');
          return null;
        },
      },
    });
    const { onComplete } = await open({ easy: true });
    await typeName('Ann');
    await clickAndSettle('Finish');
    expect(q('.error')?.textContent).toBe('write config.json: disk full');
    expect(onComplete).not.toHaveBeenCalled();
    fail = false;
    await clickAndSettle('Finish');
    expect(onComplete.mock.calls).toEqual([['tee']]);
  });
});

describe('full form', () => {
  it('on a first launch gates Finish step by step, then finishes with Local after a download', async () => {
    setup();
    const { onComplete } = await open();
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Welcome to Quillmere');
    expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
    expect(gateHint()).toBe(GATE_HINTS.name);
    await typeName('Ann');
    expect(gateHint()).toBe(GATE_HINTS.local);
    await choose('Skip — don');
    expect(q('[data-testid="wizard-step-local"]')!.className).toBe('wizard-section skipped');
    expect(q('[data-testid="wizard-step-local"] .wizard-status')!.textContent).toBe('· skipped');
    expect(gateHint()).toBe(GATE_HINTS.cloud);
    await choose('Skip — use Local');
    expect(gateHint()).toBe(GATE_HINTS.somewhere);
    expect(button('Finish').disabled).toBe(true);

    await choose('MLX');
    expect(patches()).toEqual([{ local_backend: 'mlx' }]);
    await clickAndSettle('Download model');
    expect(fake.callsOf('download_mlx_model').map((c) => c.args)).toEqual([{}]);
    expect(button('Downloaded ✓').disabled).toBe(true);
    expect(screen.getByText('Local model ready')).not.toBeNull();
    expect(q('[data-testid="wizard-step-local"] .wizard-status')!.textContent).toBe('✓ ready');
    expect(gateHint()).toBeNull();

    await clickAndSettle('Finish');
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([{ tinfoilKey: null }]);
    expect(Object.entries(patches().at(-1) as object)).toEqual([
      ['subject', 'Ann'],
      ['local_setup_mode', 'verified'],
      ['local_backend', 'mlx'],
      ['mode', 'local'],
    ]);
    expect(onComplete.mock.calls).toEqual([['local']]);
  });

  it('with the model downloaded already, Local is ready at once', async () => {
    setup({ downloaded: true });
    const { onComplete } = await open();
    await typeName('Ann');
    await choose('Skip — use Local');
    expect(button('Finish').disabled).toBe(false);
    await clickAndSettle('Finish');
    expect(patches().at(-1)).toEqual({ subject: 'Ann', local_setup_mode: 'verified', local_backend: 'mlx', mode: 'local' });
    expect(onComplete.mock.calls).toEqual([['local']]);
  });

  it('a returning user with a stored key keeps it: save_settings null and mode tee', async () => {
    setup({ key: KEY, config: { subject: 'Ann', local_setup_mode: 'skipped', mode: 'local' } });
    const { onComplete } = await open({ allowCancel: true });
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Onboarding Wizard');
    expect(q('.masked-key')!.textContent).toBe('••••••••7d6c');
    expect(q('.verified-tick')).not.toBeNull();
    await clickAndSettle('Finish');
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([{ tinfoilKey: null }]);
    expect(patches().at(-1)).toEqual({ subject: 'Ann', local_setup_mode: 'skipped', tee_provider: 'tinfoil', mode: 'tee' });
    expect(onComplete.mock.calls).toEqual([['tee']]);
  });

  it('Clear with the built-in key removes the stored key; Undo withdraws the clear', async () => {
    setup({ key: KEY, builtIn: true, config: { subject: 'Ann', local_setup_mode: 'skipped' } });
    await open({ allowCancel: true });
    await clickAndSettle('Clear');
    expect(q('.masked-key')).toBeNull();
    await clickAndSettle('Undo');
    expect(q('.masked-key')).not.toBeNull();
    await clickAndSettle('Clear');
    expect(button('Connect & verify').disabled).toBe(true);
    await clickAndSettle('Finish');
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([{ tinfoilKey: '' }]);
    expect(envKey).toBeNull();
  });

  it('a stored name without a key of the own preselects Skip for Private Cloud, even with the built-in key', async () => {
    setup({ builtIn: true, config: { subject: 'Ann', local_backend: 'ollama', local_setup_mode: 'verified' } });
    await open({ allowCancel: true });
    expect((screen.getByRole('radio', { name: /^Skip — use Local/ }) as HTMLInputElement).checked).toBe(true);
    expect((screen.getByRole('radio', { name: /^Ollama/ }) as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText('Ollama daemon up, model present')).not.toBeNull();
    expect(button('Finish').disabled).toBe(false);
  });

  // A check that could not reach the service must not lose the key: it is stored all the same,
  // with the mark that keeps it from being shown as verified.
  it.each([
    ['never checked', () => null],
    [
      'whose check could not reach the service',
      () => {
        throw new Error("Couldn't reach Tinfoil — check your network.");
      },
    ],
  ])('a typed key %s is stored unverified when Private Cloud is skipped', async (name, verify) => {
    setup({ handlers: { verify_tinfoil_key: verify } });
    await open();
    await typeName('Ann');
    fireEvent.input(screen.getByLabelText('API key'), { target: { value: `  ${KEY}  ` } });
    if (name !== 'never checked') {
      await clickAndSettle('Connect & verify');
      expect(screen.getByText("Couldn't reach Tinfoil — check your network.")).toBeTruthy();
    }
    await choose('Skip — use Local');
    await choose('Ollama');
    await clickAndSettle('Check Ollama');
    expect(fake.callsOf('setup_local').map((c) => c.args)).toEqual([{ mode: 'verify' }]);
    await clickAndSettle('Finish');
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([{ tinfoilKey: KEY }]);
    expect(envKey).toBe(KEY);
    expect(patches().at(-1)).toEqual({
      subject: 'Ann',
      local_setup_mode: 'verified',
      local_backend: 'ollama',
      mode: 'local',
      tinfoil_key_unverified: true,
    });
  });

  it('with the built-in key and the service out of reach, Finish keeps the typed key, shown as not verified until a check passes', async () => {
    let online = false;
    setup({
      builtIn: true,
      config: { subject: 'Ann', local_setup_mode: 'skipped' },
      handlers: {
        verify_tinfoil_key: () => {
          if (!online) throw new Error("Couldn't reach Tinfoil — check your network.");
          return null;
        },
      },
    });
    const first = await open({ allowCancel: true });
    await choose('Set up Private Cloud');
    fireEvent.input(screen.getByLabelText('API key'), { target: { value: KEY } });
    await clickAndSettle('Connect & verify');
    expect(q('.verified-tick')).toBeNull();
    await clickAndSettle('Finish');
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([{ tinfoilKey: KEY }]);
    expect(patches().at(-1)).toEqual({ subject: 'Ann', local_setup_mode: 'skipped', tee_provider: 'tinfoil', mode: 'tee', tinfoil_key_unverified: true });
    expect(first.onComplete.mock.calls).toEqual([['tee']]);
    cleanup();

    // Opened again: the stored key is the user's, and it is not shown as verified.
    await open({ allowCancel: true });
    expect(q('.masked-key')!.textContent).toBe('••••••••7d6c');
    expect(q('.verified-tick')).toBeNull();
    expect(screen.getByText('Stored, not verified yet')).toBeTruthy();
    online = true;
    await clickAndSettle('Connect & verify');
    expect(q('.verified-tick')!.textContent).toBe('✓ verified');
    expect(screen.queryByText('Stored, not verified yet')).toBeNull();
    expect(patches().at(-1)).toEqual({ tinfoil_key_unverified: null });
    expect(stored['tinfoil_key_unverified']).toBeUndefined();
  });

  it('a verified typed key removes the mark of an unverified one', async () => {
    setup({ key: 'tk_old_0000', config: { subject: 'Ann', local_setup_mode: 'skipped', tinfoil_key_unverified: true } });
    await open({ allowCancel: true });
    expect(screen.getByText('Stored, not verified yet')).toBeTruthy();
    await clickAndSettle('Clear');
    fireEvent.input(screen.getByLabelText('API key'), { target: { value: KEY } });
    await clickAndSettle('Connect & verify');
    await clickAndSettle('Finish');
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([{ tinfoilKey: KEY }]);
    expect(patches().at(-1)).toEqual({ subject: 'Ann', local_setup_mode: 'skipped', tee_provider: 'tinfoil', mode: 'tee', tinfoil_key_unverified: null });
  });

  it('Clear pressed while the stored key is being checked drops the late reply', async () => {
    setup({ key: KEY, config: { subject: 'Ann', local_setup_mode: 'skipped' } });
    await open({ allowCancel: true });
    const release = fake.gate('verify_tinfoil_key');
    await clickAndSettle('Connect & verify');
    expect(screen.getByText('Checking…')).toBeTruthy();
    await clickAndSettle('Clear');
    release();
    await settle();
    expect(q('.verified-tick')).toBeNull();
    expect(gateHint()).toBe(GATE_HINTS.cloud);
    expect(button('Finish').disabled).toBe(true);
  });

  it('picking Ollama and cancelling leaves the backend stored', async () => {
    setup({ config: { subject: 'Ann' } });
    const { onCancel } = await open({ allowCancel: true });
    await choose('Ollama');
    await clickAndSettle('Cancel');
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(stored['local_backend']).toBe('ollama');
  });

  it('a failed Ollama check shows the progress error and the fix command', async () => {
    setup({
      handlers: {
        setup_local: () => {
          fake.emit('setup-progress', JSON.stringify({ status: 'error', message: 'daemon down\nline 2', command: 'ollama serve' }));
          throw new Error('setup_local failed');
        },
      },
    });
    await open();
    await choose('Ollama');
    await clickAndSettle('Check Ollama');
    expect(q('.verify-status.verify-failed')!.textContent).toBe('✗ daemon down · line 2');
    expect(q('.install-script')!.textContent).toBe('ollama serve');
    expect(button('Check Ollama').disabled).toBe(false);
  });
});

describe('the key check and the key itself', () => {
  it('verifies the trimmed key, shows a refusal with its detail, and never shows or logs the key', async () => {
    const logged: unknown[][] = [];
    for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void logged.push(args));
    }
    setup({
      handlers: {
        verify_tinfoil_key: () => {
          throw new Error('Invalid API key — check the key at tinfoil.sh and try again.\n\nERROR: 401 unauthorized\nTraceback');
        },
        save_settings: () => {
          throw new Error('write ~/.config/Quillmere/.env: read-only file system');
        },
      },
    });
    await open();
    await typeName('Ann');
    const field = screen.getByLabelText('API key') as HTMLInputElement;
    expect([field.type, field.autocomplete]).toEqual(['password', 'off']);
    fireEvent.input(field, { target: { value: ` ${KEY} ` } });
    await clickAndSettle('Connect & verify');
    expect(fake.callsOf('verify_tinfoil_key').map((c) => c.args)).toEqual([{ key: KEY }]);
    expect(screen.getByTestId('error-summary').textContent).toBe('Invalid API key — check the key at tinfoil.sh and try again.');
    expect(screen.getByTestId('error-trace')).not.toBeNull();
    expect(gateHint()).toBe(GATE_HINTS.local);

    // Typing again forgets the refusal.
    fireEvent.input(field, { target: { value: KEY } });
    await settle();
    expect(screen.queryByTestId('error-summary')).toBeNull();
    const holders = [...document.querySelectorAll('input')].filter((i) => i.value.includes('SECRET'));
    expect(holders.map((i) => i.type)).toEqual(['password']);

    await choose('Skip — use Local');
    await choose('Ollama');
    await clickAndSettle('Check Ollama');
    await clickAndSettle('Finish');
    expect(q('.error')!.textContent).toBe('write ~/.config/Quillmere/.env: read-only file system');

    expect(document.body.textContent).not.toContain('SECRET');
    expect(JSON.stringify(logged)).not.toContain('SECRET');
  });

  it('a stored key is checked without sending it, and shown only masked', async () => {
    setup({ key: KEY, config: { subject: 'Ann' } });
    await open({ allowCancel: true });
    expect(document.body.textContent).not.toContain('SECRET');
    await clickAndSettle('Connect & verify');
    expect(fake.callsOf('verify_tinfoil_key').map((c) => c.args)).toEqual([{}]);
    expect(button('Reverify')).not.toBeNull();
  });
});

describe('in the main screen', () => {
  it('a first launch with the built-in key shows the easy wizard, which ends in Private Cloud', async () => {
    setup({ builtIn: true, handlers: { needs_wizard: () => true, list_runs: () => [], verify_attestation: () => ({ ok: true }) } });
    const ctl = await renderApp();
    await settle();
    expect(ctl.state.wizard).toEqual({ firstRun: true, easy: true });
    expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(q('.wizard-modal-easy')).not.toBeNull();
    fake.resetCalls();
    await typeName('Jane');
    fireEvent.keyDown(screen.getByLabelText('Your name'), { key: 'Enter' });
    await settle();
    expect(q('.wizard-modal')).toBeNull();
    expect(ctl.state.mode).toBe('tee');
    expect(stored).toMatchObject({ subject: 'Jane', mode: 'tee', tee_provider: 'tinfoil' });
    // Completing refreshes what is usable and checks the attestation again.
    expect(fake.callsOf('get_settings').length).toBeGreaterThan(0);
    expect(fake.callsOf('verify_attestation')).toHaveLength(1);
  });

  it('Escape closes Settings opened over a wizard from the menu first, then the wizard', async () => {
    setup({ config: { subject: 'Ann' }, handlers: { app_version: () => '1.0.0', get_llm_cache_stats: () => ({ entries: 0, bytes: 0 }) } });
    const ctl = await renderApp();
    act(() => fake.emit('open-wizard', null));
    await settle();
    act(() => fake.emit('open-settings', null));
    await settle();
    fireEvent.keyDown(window, { key: 'Escape' });
    await settle();
    expect([ctl.state.settingsOpen, ctl.state.wizard !== null]).toEqual([false, true]);
    fireEvent.keyDown(window, { key: 'Escape' });
    await settle();
    expect(ctl.state.wizard).toBeNull();
  });

  it('a first launch without the built-in key shows the full form, which cannot be cancelled', async () => {
    setup({ handlers: { needs_wizard: () => true } });
    const ctl = await renderApp();
    await settle();
    expect(ctl.state.wizard).toEqual({ firstRun: true, easy: false });
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(q('.modal-backdrop')!);
    expect(q('.wizard-modal')).not.toBeNull();
    expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
    // The menu's wizard items switch the form but do not make a first run cancellable.
    for (const [event, easy] of [['open-easy-wizard', true], ['open-wizard', false]] as const) {
      act(() => fake.emit(event, null));
      await settle();
      expect(ctl.state.wizard).toEqual({ firstRun: true, easy });
      expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
    }
  });
});

describe('focus', () => {
  it('"Download model", disabled by its download, hands the focus to the control after it, not the top', async () => {
    setup();
    await open();
    await typeName('Ann');
    await choose('MLX');
    const download = screen.getByRole('button', { name: 'Download model' });
    download.focus();
    fireEvent.click(download);
    await act(async () => await new Promise((r) => setTimeout(r, 10)));
    await settle();
    const a = document.activeElement as HTMLElement;
    expect(download.disabled).toBe(true);
    expect([a === document.body, a === download, screen.getByRole('dialog').contains(a)]).toEqual([false, false, true]);
    expect(download.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });
});
