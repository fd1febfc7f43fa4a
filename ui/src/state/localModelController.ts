// The local model's state as the wizard and Settings show it: the model's status, a download in
// progress, and the Ollama environment check. One controller per open wizard or Settings dialog.
// A progress event reaches it only while one of its operations is subscribed: it subscribes
// before invoking and unsubscribes once the command has settled.

import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../ipc';
import { copyText } from '../model/format';
import { Store } from './store';
import { errorText, readableError } from '../model/errorWords';

export interface LocalModelStatus {
  model: string;
  downloaded: boolean;
  os_supported: boolean;
  path: string | null;
  size_bytes: number;
}

export type VerifyStatus = 'idle' | 'verifying' | 'done' | 'failed';

export interface LocalModelState {
  stat: LocalModelStatus | null;
  busy: boolean;
  msg: string | null;
  pct: number | null;
  error: string | null;
  verifyStatus: VerifyStatus;
  verifyError: string | null;
  fixCmd: string | null;
  cmdCopied: boolean;
}

export const CMD_COPIED_MS = 2000;

/** A progress payload: the text of one JSON object; anything else is ignored. */
function parsePayload(payload: unknown): Record<string, unknown> | null {
  if (typeof payload !== 'string') return null;
  try {
    const v: unknown = JSON.parse(payload);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** An error shown to the user: "✗ " and the last three lines joined with " · ". */
export function shownError(text: string): string {
  return `✗ ${readableError(text).split('\n').slice(-3).join(' · ')}`;
}

/** The download line: "<pct>% — " when known, then the message or "Working…". */
export function shownProgress(pct: number | null, msg: string | null): string {
  return `${pct !== null ? `${pct}% — ` : ''}${msg ?? 'Working…'}`;
}

export class LocalModelController {
  readonly store = new Store<LocalModelState>({
    stat: null,
    busy: false,
    msg: null,
    pct: null,
    error: null,
    verifyStatus: 'idle',
    verifyError: null,
    fixCmd: null,
    cmdCopied: false,
  });
  private copiedTimer: ReturnType<typeof setTimeout> | null = null;

  get state(): LocalModelState {
    return this.store.get();
  }

  refresh = async (): Promise<void> => {
    try {
      const v = await invoke<LocalModelStatus | null>('local_model_status');
      this.store.patch({ stat: v ? v : null });
    } catch {
      // The last status stays.
    }
  };

  download = async (): Promise<void> => {
    this.store.patch({ busy: true, msg: 'Starting…', pct: null, error: null });
    const stop = listen('model-download-progress', (payload) => {
      const p = parsePayload(payload);
      if (!p) return;
      const patch: Partial<LocalModelState> = {};
      if (p['status'] === 'error') patch.error = typeof p['message'] === 'string' ? p['message'] : 'download error';
      else patch.msg = typeof p['message'] === 'string' ? p['message'] : null;
      if (typeof p['pct'] === 'number') patch.pct = p['pct'];
      this.store.patch(patch);
    });
    try {
      await invoke('download_mlx_model', {});
      await this.refresh();
    } catch (e) {
      this.store.patch({ error: errorText(e) });
    } finally {
      stop();
      this.store.patch({ busy: false, msg: null, pct: null });
    }
  };

  remove = async (): Promise<void> => {
    try {
      await invoke('delete_mlx_model', {});
      await this.refresh();
    } catch (e) {
      this.store.patch({ error: errorText(e) });
    }
  };

  verify = async (): Promise<void> => {
    this.store.patch({ verifyStatus: 'verifying', verifyError: null, fixCmd: null, cmdCopied: false });
    const stop = listen('setup-progress', (payload) => {
      const p = parsePayload(payload);
      if (!p || p['status'] !== 'error') return;
      const patch: Partial<LocalModelState> = {
        verifyError: typeof p['message'] === 'string' ? p['message'] : 'setup error',
      };
      if (typeof p['command'] === 'string') patch.fixCmd = p['command'];
      this.store.patch(patch);
    });
    try {
      await invoke('setup_local', { mode: 'verify' });
      this.store.patch({ verifyStatus: 'done' });
    } catch (e) {
      this.store.patch({ verifyStatus: 'failed', verifyError: this.state.verifyError ?? errorText(e) });
    } finally {
      stop();
    }
  };

  copyFixCmd = async (): Promise<void> => {
    const cmd = this.state.fixCmd;
    if (!cmd) return;
    await copyText(cmd);
    this.store.patch({ cmdCopied: true });
    if (this.copiedTimer) clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => this.store.patch({ cmdCopied: false }), CMD_COPIED_MS);
  };

  resetVerify = (): void => {
    this.store.patch({ verifyStatus: 'idle', verifyError: null, fixCmd: null, cmdCopied: false });
  };

  setError = (error: string | null): void => this.store.patch({ error });
}

/** A controller for the lifetime of the calling view, with its state. */
export function useLocalModelController(): [LocalModelController, LocalModelState] {
  const [ctl] = useState(() => new LocalModelController());
  const [state, setState] = useState(ctl.state);
  useEffect(() => ctl.store.subscribe(() => setState(ctl.state)), [ctl]);
  return [ctl, state];
}
