import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  createFakeBridge,
  dialog,
  installBridge,
  invoke,
  listen,
  opener,
  ready,
  type Bridge,
} from './ipc';

afterEach(() => {
  installBridge(null);
  delete window.__quillmere;
});

describe('invoke', () => {
  it('sends the command and its arguments and resolves with the answer', async () => {
    const fake = createFakeBridge({ list_runs: () => [{ run_id: 'a' }] });
    installBridge(fake);
    await expect(invoke('list_runs')).resolves.toEqual([{ run_id: 'a' }]);
    await expect(invoke('list_runs', { runId: 'x' })).resolves.toEqual([{ run_id: 'a' }]);
    expect(fake.calls).toEqual([
      { cmd: 'list_runs', args: undefined },
      { cmd: 'list_runs', args: { runId: 'x' } },
    ]);
  });

  it.each([
    ['a handler that throws', () => { throw new Error('run not found: x'); }, 'run not found: x'],
    ['a rejected promise', () => Promise.reject(new Error('disk full')), 'disk full'],
  ])('rejects with the backend text for %s', async (_name, handler, text) => {
    installBridge(createFakeBridge({ cmd: handler }));
    const err = await invoke('cmd').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe(text);
  });

  it('rejects an unknown command with the shell text', async () => {
    installBridge(createFakeBridge());
    await expect(invoke('no_such')).rejects.toThrow('Command no_such not found');
  });

  it('turns a non-Error rejection or a throwing bridge into an Error', async () => {
    const raw = createFakeBridge();
    raw.invoke = () => Promise.reject('plain text');
    installBridge(raw);
    await expect(invoke('x')).rejects.toThrow(new Error('plain text'));
    raw.invoke = () => {
      throw new TypeError('bad');
    };
    await expect(invoke('x')).rejects.toThrow('bad');
  });

  it("uses the host's global when no test bridge is installed", async () => {
    const host = createFakeBridge({ app_version: () => '0.2.2' });
    window.__quillmere = host;
    await expect(invoke('app_version')).resolves.toBe('0.2.2');
    expect(host.calls).toHaveLength(1);
  });

  it('rejects every call without a bridge instead of throwing', async () => {
    await expect(invoke('app_version')).rejects.toThrow('not available');
    await expect(dialog.open({ directory: true })).rejects.toThrow('not available');
    await expect(dialog.confirm('sure?')).rejects.toThrow('not available');
    await expect(opener.openUrl('https://example.org')).rejects.toThrow('not available');
    expect(() => ready()).not.toThrow();
    const stop = listen('open-settings', () => {});
    expect(() => stop()).not.toThrow();
  });
});

describe('listen', () => {
  it('delivers payload and name until unlistened; unlisten twice is harmless', () => {
    const fake = createFakeBridge();
    installBridge(fake);
    const got: unknown[] = [];
    const stop = listen<{ n: number }>('pipeline-progress', (p, name) => got.push([name, p.n]));
    fake.emit('pipeline-progress', { n: 1 });
    fake.emit('other', { n: 9 });
    stop();
    stop();
    fake.emit('pipeline-progress', { n: 2 });
    expect(got).toEqual([['pipeline-progress', 1]]);
    expect(fake.listenerCount('pipeline-progress')).toBe(0);
  });

  it('stops delivery at once even if the host keeps the handler', () => {
    const fn = vi.fn();
    let held: ((p: unknown, e: string) => void) | undefined;
    const sticky: Bridge = {
      ...createFakeBridge(),
      listen: (_e, h) => {
        held = h;
        return () => {};
      },
    };
    installBridge(sticky);
    const stop = listen('x', fn);
    stop();
    held?.(1, 'x');
    expect(fn).not.toHaveBeenCalled();
  });
});

describe('dialogs, opener and ready', () => {
  it('pass through to the host', async () => {
    const fake = createFakeBridge();
    fake.openAnswer = (o) => (o.multiple ? ['/a', '/b'] : '/a');
    fake.confirmAnswer = true;
    installBridge(fake);
    await expect(dialog.open({ multiple: true })).resolves.toEqual(['/a', '/b']);
    await expect(dialog.open({ directory: true })).resolves.toBe('/a');
    await expect(dialog.confirm('Replace?', { title: 'Export', kind: 'warning' })).resolves.toBe(true);
    await opener.openUrl('https://tinfoil.sh');
    ready();
    expect(fake.openedUrls).toEqual(['https://tinfoil.sh']);
    expect(fake.readyCount).toBe(1);
  });

  it('reject with an Error when the host refuses', async () => {
    const fake = createFakeBridge();
    fake.opener.openUrl = () => Promise.reject('not allowed by scope');
    installBridge(fake);
    await expect(opener.openUrl('file:///etc/passwd')).rejects.toThrow(new Error('not allowed by scope'));
  });
});
