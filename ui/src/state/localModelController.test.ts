import { afterEach, describe, expect, it } from 'vitest';
import { LocalModelController, shownError, shownProgress } from './localModelController';
import { flush, installFakeBackend, uninstallFakeBackend, type FakeBackend } from '../testing/fakeBackend';

let fake: FakeBackend;
afterEach(() => uninstallFakeBackend());

function progress(event: string, obj: unknown) {
  fake.emit(event, typeof obj === 'string' ? obj : JSON.stringify(obj));
}

describe('local model controller', () => {
  it('subscribes to download progress before invoking and unsubscribes when settled', async () => {
    const seen: unknown[] = [];
    fake = installFakeBackend({
      download_mlx_model: () => {
        seen.push(fake.listenerCount('model-download-progress'));
        return new Promise<null>((resolve) => setTimeout(() => resolve(null), 0));
      },
      local_model_status: () => ({ model: 'm', downloaded: true, os_supported: true, path: '/m', size_bytes: 9 }),
    });
    const c = new LocalModelController();
    const p = c.download();
    expect(c.state).toMatchObject({ busy: true, msg: 'Starting…', pct: null });
    progress('model-download-progress', { status: 'progress', message: 'fetching', pct: 42 });
    progress('model-download-progress', 'not json');
    expect([c.state.msg, c.state.pct]).toEqual(['fetching', 42]);
    await p;
    expect(seen).toEqual([1]);
    expect(fake.listenerCount('model-download-progress')).toBe(0);
    expect(c.state).toMatchObject({ busy: false, msg: null, pct: null, error: null });
    expect(c.state.stat?.downloaded).toBe(true);
    expect(fake.callsOf('download_mlx_model')[0]!.args).toEqual({});
  });

  it("keeps the command's error over a progress line's error", async () => {
    fake = installFakeBackend({
      download_mlx_model: () => {
        progress('model-download-progress', { status: 'error', message: 'disk full' });
        throw new Error('download failed: exit 1');
      },
    });
    const c = new LocalModelController();
    await c.download();
    expect(c.state.error).toBe('download failed: exit 1');
  });

  it("keeps the check's error line over the command's error and offers its fix", async () => {
    fake = installFakeBackend({
      setup_local: () => {
        progress('setup-progress', { status: 'error', message: 'ollama not running', command: 'ollama serve' });
        progress('setup-progress', { status: 'progress', message: 'ignored' });
        throw new Error('exit 2');
      },
    });
    const c = new LocalModelController();
    await c.verify();
    expect(c.state).toMatchObject({ verifyStatus: 'failed', verifyError: 'ollama not running', fixCmd: 'ollama serve' });
    expect(fake.callsOf('setup_local')[0]!.args).toEqual({ mode: 'verify' });
    expect(fake.listenerCount('setup-progress')).toBe(0);
    c.resetVerify();
    expect(c.state).toMatchObject({ verifyStatus: 'idle', verifyError: null, fixCmd: null });
  });

  it('reports a passed check and a failed removal; a failing status refresh keeps the last one', async () => {
    fake = installFakeBackend({
      setup_local: () => null,
      delete_mlx_model: () => {
        throw new Error('model path outside models');
      },
    });
    const c = new LocalModelController();
    await c.refresh();
    const stat = c.state.stat;
    fake.handlers.set('local_model_status', () => {
      throw new Error('x');
    });
    await c.refresh();
    expect(c.state.stat).toBe(stat);
    await c.verify();
    await c.remove();
    await flush();
    expect([c.state.verifyStatus, c.state.error]).toEqual(['done', 'model path outside models']);
  });

  it('shows errors by their last three lines and progress with its percentage', () => {
    expect(shownError('a\nb\nc\nd')).toBe('✗ b · c · d');
    expect([shownProgress(12, 'x'), shownProgress(null, null)]).toEqual(['12% — x', 'Working…']);
  });
});
