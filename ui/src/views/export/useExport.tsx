// The export flow as the main screen hosts it: starting an export, the dialog, the run-by-run
// export and the success note.

import { useState } from 'preact/hooks';
import { dialog, invoke } from '../../ipc';
import { ExportDialog, ExportSuccessNote } from './ExportDialog';
import { countRuns, exportRuns } from './exportFlow';
import type { ExportCounts } from './tiers';

export interface ExportHostProps {
  /** The exportable run ids, in the order they were selected. */
  exportableIds: () => string[];
  aliases: Record<string, string | undefined>;
  exportDir: string | null;
  setExportDir: (dir: string) => void;
  privacyLevel: string;
  setPrivacyLevel: (level: string) => void;
}

interface Pending {
  ids: string[];
  counts: ExportCounts;
}

const confirmNative = (message: string, options: { title: string; kind: 'warning'; okLabel: string; cancelLabel: string }) =>
  dialog.confirm(message, options);

export function useExport(p: ExportHostProps) {
  const [pending, setPending] = useState<Pending | null>(null);
  const [successDest, setSuccessDest] = useState<string | null>(null);

  const exportSelected = async () => {
    const ids = p.exportableIds();
    if (ids.length === 0) return;
    if (!p.exportDir) {
      try {
        p.setExportDir(String(await invoke('export_default_dir')));
      } catch (e) {
        window.alert(`Couldn't initialize export dir: ${e instanceof Error ? e.message : String(e)}`);
        return;
      }
    }
    const counts = await countRuns(ids, invoke);
    setPending({ ids, counts });
  };

  const runExport = async () => {
    if (!pending) return;
    const dest = p.exportDir ?? '';
    const level = p.privacyLevel;
    invoke('update_config', { patch: { export_dir: dest, privacy_level: level } }).catch((e: unknown) =>
      console.error('update_config (export prefs):', e),
    );
    const ids = pending.ids;
    setPending(null);
    const errors = await exportRuns(
      { ids, dest, level, aliases: p.aliases },
      { invoke, confirm: confirmNative, alert: (m) => window.alert(m) },
    );
    if (errors.length > 0) window.alert(`Export had errors:\n\n${errors.join('\n')}`);
    else setSuccessDest(dest);
  };

  const pickDir = async () => {
    try {
      const dir = await invoke<string | null>('pick_export_dir', { defaultPath: p.exportDir });
      if (typeof dir === 'string') p.setExportDir(dir);
    } catch (e) {
      console.error('pick_export_dir:', e);
    }
  };

  const overlays = (
    <>
      {pending ? (
        <ExportDialog
          counts={pending.counts}
          runCount={pending.ids.length}
          privacyLevel={p.privacyLevel}
          setPrivacyLevel={p.setPrivacyLevel}
          exportDir={p.exportDir}
          onPickDir={() => void pickDir()}
          onExport={() => void runExport()}
          onCancel={() => setPending(null)}
        />
      ) : null}
      {successDest !== null ? (
        <ExportSuccessNote
          dest={successDest}
          onClose={() => setSuccessDest(null)}
          onReveal={() => {
            invoke('reveal_in_finder', { path: successDest }).catch((e: unknown) => console.error('reveal_in_finder:', e));
          }}
        />
      ) : null}
    </>
  );
  return { exportSelected, overlays };
}
