// The application's version and its updater as Settings shows them: checking, downloading with
// progress, installing and restarting. The state lives as long as the dialog, whichever tab shows.

import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../../ipc';
import { asConfig } from '../../model/configKeys';
import { errorText } from '../../model/errorWords';
import { num, parse } from './settingsShared';

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'up-to-date' | 'downloading' | 'installing' | 'restarting' | 'failed';

export interface UpdateState {
  status: UpdateStatus;
  version: string;
  notes: string;
  error: string | null;
  last: 'check' | 'install' | null;
}

export interface Updater {
  version: string;
  update: UpdateState;
  progress: { downloaded: number; total: number };
  checkUpdate: () => Promise<void>;
  installUpdate: () => Promise<void>;
}

export function useUpdater(): Updater {
  const [version, setVersion] = useState('');
  const [update, setUpdate] = useState<UpdateState>({ status: 'idle', version: '', notes: '', error: null, last: null });
  const [progress, setProgress] = useState({ downloaded: 0, total: 0 });

  useEffect(() => {
    invoke<string>('app_version').then((v) => setVersion(typeof v === 'string' ? v : ''), () => {});
    return listen('update-progress', (payload) => {
      const p = parse(payload);
      if (p['phase'] === 'download') {
        setUpdate((u) => ({ ...u, status: 'downloading' }));
        setProgress({ downloaded: num(p['downloaded']), total: num(p['total']) });
      } else if (p['phase'] === 'downloaded' || p['phase'] === 'installing') {
        setUpdate((u) => ({ ...u, status: 'installing' }));
      } else if (p['phase'] === 'restarting') {
        setUpdate((u) => ({ ...u, status: 'restarting' }));
      }
    });
  }, []);

  const checkUpdate = async () => {
    setUpdate((u) => ({ ...u, last: 'check', status: 'checking', error: null }));
    try {
      const r = asConfig(await invoke('check_update'));
      if (r['available_version']) {
        setUpdate((u) => ({ ...u, status: 'available', version: String(r['available_version']), notes: typeof r['body'] === 'string' ? r['body'] : '' }));
      } else {
        setUpdate((u) => ({ ...u, status: 'up-to-date', version: '', notes: '' }));
      }
    } catch (e) {
      setUpdate((u) => ({ ...u, status: 'failed', error: errorText(e) }));
    }
  };
  const installUpdate = async () => {
    setUpdate((u) => ({ ...u, last: 'install', status: 'downloading', error: null }));
    setProgress({ downloaded: 0, total: 0 });
    try {
      await invoke('download_and_install_update');
      setUpdate((u) => ({ ...u, status: 'restarting' }));
    } catch (e) {
      setUpdate((u) => ({ ...u, status: 'failed', error: errorText(e) }));
    }
  };

  return { version, update, progress, checkUpdate, installUpdate };
}
