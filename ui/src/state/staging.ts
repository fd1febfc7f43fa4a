// Staging: the files picked, dropped or remembered from the last session, filtered, sized and
// added to the staging list; the list's selection and removal.

import { dialog, invoke } from '../ipc';
import { partitionPaths } from '../model/fileFilter';
import { folderPart } from '../model/format';
import { clearRunSelection, clickInputRow, removeSelectedInputs } from './mainState';
import { asList, ScreenPart } from './screenContext';

/**
 * Paths one `stat_paths` call asks about. A folder may bring tens of thousands of files; asked a
 * part at a time, each answer is small enough to read without holding up the page, and the page
 * reads one while the next is being answered.
 */
export const STAT_CHUNK = 5000;

export class Staging extends ScreenPart {
  async statInputs(paths: string[]): Promise<void> {
    const sizes = await statPaths(paths).catch(() => null);
    // Sizes stay unknown when they cannot be read.
    if (sizes) this.store.update((s) => ({ ...s, inputSizes: withSizes(s.inputSizes, sizes) }));
  }

  /** Stages what passes the filter; refused and already staged paths go to the report. */
  async addPaths(paths: readonly string[], folder = false): Promise<void> {
    if (paths.length === 0) return;
    const sizes = await statPaths(paths).catch(() => null);
    if (sizes) this.store.update((s) => ({ ...s, inputSizes: withSizes(s.inputSizes, sizes) }));
    const { accepted, rejected } = partitionPaths(paths.map((path) => ({ path, size: sizes ? (sizes.get(path) ?? null) : null })));
    const inputs = this.state.inputs;
    const staged = new Set(inputs);
    const taken = new Set<string>();
    const already: string[] = [];
    for (const p of accepted) {
      if (staged.has(p)) already.push(p);
      else taken.add(p);
    }
    const fresh = [...taken];
    if (fresh.length > 0) {
      this.store.update((s) => {
        // The list read above, unless it changed meanwhile.
        const have = s.inputs === inputs ? staged : new Set(s.inputs);
        const added = s.inputs === inputs ? fresh : fresh.filter((p) => !have.has(p));
        return {
          ...s,
          lastAdded: fresh,
          inputs: s.inputs.concat(added),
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

/**
 * The sizes of the paths, read STAT_CHUNK paths at a time; all parts are asked at once (the
 * backend answers them in order, and the page reads each answer as it comes). Fails when any
 * part fails.
 */
async function statPaths(paths: readonly string[]): Promise<Map<string, number>> {
  const parts: Promise<unknown>[] = [];
  for (let i = 0; i < paths.length; i += STAT_CHUNK) parts.push(invoke('stat_paths', { paths: paths.slice(i, i + STAT_CHUNK) }));
  const sizes = new Map<string, number>();
  for (const part of await Promise.all(parts)) {
    for (const e of asList<{ path?: unknown; size_bytes?: unknown } | null>(part)) {
      if (e && typeof e.path === 'string') sizes.set(e.path, typeof e.size_bytes === 'number' ? e.size_bytes : 0);
    }
  }
  return sizes;
}

/** The sizes known so far with the new ones, copied once. */
function withSizes(known: Readonly<Record<string, number>>, sizes: ReadonlyMap<string, number>): Record<string, number> {
  const out: Record<string, number> = { ...known };
  for (const [path, size] of sizes) out[path] = size;
  return out;
}
