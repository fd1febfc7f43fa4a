// The export flow as the main screen hosts it, from the moment the user asks to export the
// selected runs: the default destination when none is known, the counts, the "Privacy Level"
// dialog, the run-by-run export and the success note. The export folder and the privacy tier
// live in the main screen's state; they reach the configuration only when Export is pressed.

import { useEffect, useState } from 'preact/hooks';
import { dialog, invoke } from '../../ipc';
import type { PrivacyLevel } from '../../model/tiers';
import type { ExportRequest } from '../../state/mainState';
import { useMainScreen, useMainState } from '../../state/useMainScreen';
import { ExportDialog, ExportSuccessNote } from './ExportDialog';
import { countRuns, exportRuns, skippedLinksNote, skippedRunsText, type ExportCounts } from './exportFlow';
import { errorText } from '../../model/errorWords';

export interface ExportFlowProps {
  request: ExportRequest;
  onClose: () => void;
}

type Phase =
  | { kind: 'preparing' }
  | { kind: 'dialog'; counts: ExportCounts }
  | { kind: 'exporting' }
  | { kind: 'success'; dest: string; skipped: string | null };

export function ExportFlow({ request, onClose }: ExportFlowProps) {
  const screen = useMainScreen();
  const state = useMainState(screen);
  const [phase, setPhase] = useState<Phase>({ kind: 'preparing' });

  useEffect(() => {
    let live = true;
    void (async () => {
      // Where the notes and the export go is in the settings: unread, the export is refused
      // before a folder is offered or a copy in the way is asked about.
      const unread = screen.state.settingsUnread;
      if (unread !== null) {
        screen.notify({
          title: 'Export failed',
          text: `The settings could not be read (${unread}), so the export folder and the vault folder are not known: nothing was exported.`,
        });
        if (live) onClose();
        return;
      }
      if (!screen.state.exportDir) {
        try {
          screen.store.patch({ exportDir: String(await invoke('export_default_dir')) });
        } catch (e) {
          screen.notify({ title: 'Export failed', text: `Couldn't initialize export dir: ${errorText(e)}` });
          if (live) onClose();
          return;
        }
      }
      let counts: ExportCounts;
      try {
        counts = await countRuns(request.runIds, invoke);
      } catch (e) {
        // A run whose results cannot be read is not exported: its notes would miss what was not read.
        screen.notify({ title: 'Export failed', text: `Couldn't read the runs' results: ${errorText(e)}` });
        if (live) onClose();
        return;
      }
      if (live) setPhase({ kind: 'dialog', counts });
    })();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request]);

  const runExport = async () => {
    const dest = screen.state.exportDir ?? '';
    const level = screen.state.privacyLevel;
    invoke('update_config', { patch: { export_dir: dest, privacy_level: level } }).catch((e: unknown) =>
      console.error('update_config (export prefs):', e),
    );
    setPhase({ kind: 'exporting' });
    screen.store.patch({ exportRunning: true });
    let errors: string[];
    const skipped: string[] = [];
    const kept: string[] = [];
    try {
      errors = await exportRuns(
        { ids: request.runIds, dest, level, aliases: screen.state.runAliases },
        {
          invoke,
          confirm: (message, options) => dialog.confirm(message, options),
          onSkippedLinks: (label, links) => skipped.push(`${label}: ${links.join(', ')}`),
          onSkipped: (target) => kept.push(target),
        },
      );
    } finally {
      screen.store.patch({ exportRunning: false });
    }
    const note = skippedLinksNote(skipped);
    if (note) screen.notify({ title: 'Links left out', text: note });
    if (errors.length > 0) {
      screen.notify({ title: 'Export had errors', text: errors.join('\n') });
      onClose();
    } else if (kept.length === request.runIds.length) {
      // Every run's copy kept: nothing was written, which is no success to report.
      screen.notify({ title: 'Export skipped', text: skippedRunsText(kept, 0) });
      onClose();
    } else {
      const exported = request.runIds.length - kept.length;
      setPhase({ kind: 'success', dest, skipped: kept.length > 0 ? skippedRunsText(kept, exported) : null });
    }
  };

  const pickDir = async () => {
    try {
      const dir = await invoke<string | null>('pick_export_dir', { defaultPath: screen.state.exportDir });
      if (typeof dir === 'string') screen.store.patch({ exportDir: dir });
    } catch (e) {
      console.error('pick_export_dir:', e);
    }
  };

  if (phase.kind === 'dialog') {
    return (
      <ExportDialog
        counts={phase.counts}
        runCount={request.runIds.length}
        privacyLevel={state.privacyLevel}
        setPrivacyLevel={(level) => screen.store.patch({ privacyLevel: level as PrivacyLevel })}
        exportDir={state.exportDir}
        onPickDir={() => void pickDir()}
        onExport={() => void runExport()}
        onCancel={onClose}
      />
    );
  }
  if (phase.kind === 'success') {
    return (
      <ExportSuccessNote
        dest={phase.dest}
        skipped={phase.skipped}
        onClose={onClose}
        onReveal={() => {
          invoke('reveal_in_finder', { path: phase.dest }).catch((e: unknown) => console.error('reveal_in_finder:', e));
        }}
      />
    );
  }
  return null;
}
