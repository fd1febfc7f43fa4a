// Staging: the files picked, dropped or remembered from the last session, filtered, sized and
// added to the staging list; the list's selection and removal.

import { dialog, invoke } from '../ipc';
import { partitionPaths, type Rejected } from '../model/fileFilter';
import { folderPart } from '../model/format';
import { clearRunSelection, clickInputRow, removeSelectedInputs } from './mainState';
import { asList, ScreenPart } from './screenContext';

/**
 * Paths one `stat_paths` call asks about. A folder may bring tens of thousands of files; asked a
 * part at a time, each answer is small enough to read without holding up the page, and the page
 * reads one while the next is being answered.
 */
export const STAT_CHUNK = 5000;

/** The staged files' sizes with those read, and the sizes they were built on. */
interface SizesRead {
  sizes: Readonly<Record<string, number>>;
  base: Readonly<Record<string, number>>;
}

/** Lets the page draw and answer input between the steps of a big addition. */
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export class Staging extends ScreenPart {
  async statInputs(paths: string[]): Promise<void> {
    const read = await this.readSizes(paths).catch(() => null);
    // Sizes stay unknown when they cannot be read.
    if (read) this.keepSizes(read);
  }

  /**
   * The staged files' sizes with those of the paths, read STAT_CHUNK paths at a time; all parts
   * are asked at once (the backend answers them in order) and each is added as it comes. Fails
   * when any part fails.
   */
  private async readSizes(paths: readonly string[]): Promise<SizesRead> {
    const parts: Promise<unknown>[] = [];
    for (let i = 0; i < paths.length; i += STAT_CHUNK) parts.push(invoke('stat_paths', { paths: paths.slice(i, i + STAT_CHUNK) }));
    // Every part is waited for, so that none fails unheard.
    const all = Promise.all(parts);
    all.catch(() => {});
    const base = this.state.inputSizes;
    const sizes: Record<string, number> = { ...base };
    for (const part of parts) {
      for (const e of asList<{ path?: unknown; size_bytes?: unknown } | null>(await part)) {
        if (e && typeof e.path === 'string') sizes[e.path] = typeof e.size_bytes === 'number' ? e.size_bytes : 0;
      }
    }
    await all;
    return { sizes, base };
  }

  /** Sizes read by readSizes become the list's, merged again if another addition stored some meanwhile. */
  private keepSizes({ sizes, base }: SizesRead): void {
    this.store.update((s) => ({ ...s, inputSizes: s.inputSizes === base ? sizes : { ...s.inputSizes, ...sizes } }));
  }

  /**
   * Stages what passes the filter; refused and already staged paths go to the report. A big
   * addition gives the page a turn between its steps, so that the window never waits on it long.
   */
  async addPaths(paths: readonly string[], folder = false): Promise<void> {
    if (paths.length === 0) return;
    const big = paths.length > STAT_CHUNK;
    const read = await this.readSizes(paths).catch(() => null);
    if (read) this.keepSizes(read);
    const sizes = read?.sizes ?? null;
    if (big) await nextTask();
    const inputs = this.state.inputs;
    const staged = new Set(inputs);
    const taken = new Set<string>();
    const already: string[] = [];
    const rejected: Rejected[] = [];
    for (let i = 0; i < paths.length; i += STAT_CHUNK) {
      if (i > 0) await nextTask();
      const part = partitionPaths(paths.slice(i, i + STAT_CHUNK).map((path) => ({ path, size: sizes ? (sizes[path] ?? null) : null })));
      rejected.push(...part.rejected);
      for (const p of part.accepted) {
        if (staged.has(p)) already.push(p);
        else taken.add(p);
      }
    }
    const fresh = [...taken];
    if (big) await nextTask();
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
