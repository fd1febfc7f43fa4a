// Staging: the files picked, dropped or remembered from the last session, filtered, sized and
// added to the staging list; the list's selection and removal.

import { dialog, invoke } from '../ipc';
import { partitionPaths } from '../model/fileFilter';
import { folderPart } from '../model/format';
import { clearRunSelection, clickInputRow, removeSelectedInputs } from './mainState';
import { asList, ScreenPart } from './screenContext';

export class Staging extends ScreenPart {
  async statInputs(paths: string[]): Promise<void> {
    try {
      const sizes = asList<{ path?: unknown; size_bytes?: unknown }>(await invoke('stat_paths', { paths }));
      this.store.update((s) => ({ ...s, inputSizes: { ...s.inputSizes, ...sizeMap(sizes) } }));
    } catch {
      // Sizes stay unknown.
    }
  }

  /** Stages what passes the filter; refused and already staged paths go to the report. */
  async addPaths(paths: readonly string[], folder = false): Promise<void> {
    if (paths.length === 0) return;
    let sizes: Record<string, number> | null = null;
    try {
      sizes = sizeMap(asList(await invoke('stat_paths', { paths })));
      this.store.update((s) => ({ ...s, inputSizes: { ...s.inputSizes, ...sizes } }));
    } catch {
      sizes = null;
    }
    const { accepted, rejected } = partitionPaths(paths.map((path) => ({ path, size: sizes ? (sizes[path] ?? null) : null })));
    const staged = new Set(this.state.inputs);
    const taken = new Set<string>();
    const already: string[] = [];
    for (const p of accepted) {
      if (staged.has(p)) already.push(p);
      else taken.add(p);
    }
    const fresh = [...taken];
    if (fresh.length > 0) {
      this.store.update((s) => {
        const have = new Set(s.inputs);
        return {
          ...s,
          lastAdded: fresh,
          inputs: [...s.inputs, ...fresh.filter((p) => !have.has(p))],
          inputsHighlightTick: s.inputsHighlightTick + 1,
        };
      });
    }
    const items = [...rejected, ...already.map((path) => ({ path, reason: 'already imported' }))];
    if (items.length > 0) this.store.patch({ rejectedReport: { items, imported: fresh.length, folder } });
  }

  pickFiles = async (): Promise<void> => {
    const importDir = this.state.importDir;
    const answer = await dialog
      .open(importDir ? { multiple: true, directory: false, defaultPath: importDir } : { multiple: true, directory: false })
      .catch((e: unknown) => {
        this.deps.log('open dialog:', e);
        return null;
      });
    if (answer === null || answer === undefined) return;
    const paths = Array.isArray(answer) ? answer : [answer];
    if (paths.length === 0) return;
    await this.addPaths(paths, false);
    this.rememberImportDir(folderPart(paths[paths.length - 1]!));
  };

  pickFolder = async (): Promise<void> => {
    const importDir = this.state.importDir;
    const answer = await dialog
      .open(importDir ? { directory: true, defaultPath: importDir } : { directory: true })
      .catch((e: unknown) => {
        this.deps.log('open dialog:', e);
        return null;
      });
    const folder = Array.isArray(answer) ? answer[0] : answer;
    if (!folder) return;
    let files: string[] | null = null;
    try {
      files = asList<string>(await invoke('expand_paths', { paths: [folder] }));
    } catch (e) {
      this.deps.log('expand_paths:', e);
    }
    if (files?.length === 0) this.reportEmptyFolders([folder]);
    else if (files) await this.addPaths(files, true);
    this.rememberImportDir(folder);
  };

  async handleDrop(dropped: string[]): Promise<void> {
    if (dropped.length === 0) return;
    let paths = dropped;
    try {
      const expanded = await invoke('expand_paths', { paths: dropped });
      if (Array.isArray(expanded)) paths = expanded as string[];
    } catch (e) {
      this.deps.log('expand_paths (drop):', e);
    }
    if (paths.length === 0) {
      this.reportEmptyFolders(dropped);
      return;
    }
    const folder = paths.length !== dropped.length || paths.some((p, i) => p !== dropped[i]);
    await this.addPaths(paths, folder);
    this.rememberImportDir(folderPart(paths[paths.length - 1]!));
    this.store.update((s) => ({ ...clearRunSelection(s), runDetailsId: null }));
  }

  /** Says that an added folder brought nothing, where refused files are reported. */
  private reportEmptyFolders(folders: string[]): void {
    this.store.patch({ rejectedReport: { items: [], imported: 0, folder: true, emptyFolders: folders } });
  }

  private rememberImportDir(folder: string): void {
    if (!folder || folder === this.state.importDir) return;
    this.store.patch({ importDir: folder });
    invoke('update_config', { patch: { import_dir: folder } }).catch((e: unknown) =>
      this.deps.log('update_config (import dir):', e),
    );
  }

  inputRowClick = (index: number, path: string, shift: boolean): void =>
    this.store.update((s) => clickInputRow(s, index, path, shift));

  deselectAllInputs = (): void => this.store.patch({ selectedInputs: new Set(), inputAnchor: null });

  askDeleteSelected = (): void => {
    const n = this.state.selectedInputs.size;
    if (n === 0) return;
    this.ctx.requestConfirm({
      title: n === 1 ? 'Remove this file?' : `Remove ${n} files?`,
      message: "They'll be dropped from the Inputs list. The files themselves aren't deleted from disk.",
      confirmLabel: 'Yes, remove',
      onConfirm: () => this.store.update((s) => ({ ...removeSelectedInputs(s), confirm: null })),
    });
  };
}

function sizeMap(entries: readonly { path?: unknown; size_bytes?: unknown }[]): Record<string, number> {
  const out: Record<string, number> = {};
  for (const e of entries) {
    if (e && typeof e.path === 'string') out[e.path] = typeof e.size_bytes === 'number' ? e.size_bytes : 0;
  }
  return out;
}
