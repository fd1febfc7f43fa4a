// The General tab of Settings: name, tone, categories, pane sizes, the prompt cache and updates.

import { useEffect, useRef, useState } from 'preact/hooks';
import { dialog, invoke } from '../../ipc';
import { Said } from '../../components/announce';
import { BadgedHeading, StatusBadge } from '../../components/errors';
import { type ConfigMap } from '../../model/configKeys';
import { formatBytes, formatDownloadProgress, isSignatureFailure } from '../../model/format';
import { toneOptions } from '../../model/providers';
import { type SettingsForm } from '../../model/settingsForm';
import { CategoriesEditor } from './CategoriesEditor';
import { errorText } from '../../model/errorWords';
import { entryWord, num } from './settingsShared';
import { type Updater } from './useUpdater';

export interface GeneralTabProps {
  form: SettingsForm;
  stored: ConfigMap;
  patchForm: (p: Partial<SettingsForm>) => void;
  setError: (text: string | null) => void;
  updater: Updater;
  onResetPaneSizes?: (() => void) | undefined;
}

export function GeneralTab({ form, stored, patchForm, setError, updater, onResetPaneSizes }: GeneralTabProps) {
  const [cache, setCache] = useState({ entries: 0, bytes: 0 });
  const [wiping, setWiping] = useState(false);
  const { version, update, progress, checkUpdate, installUpdate } = updater;
  // The check's button gives way to "Update now", which takes the focus: the dialog's body
  // scrolls it into view, clear of the footer under the body.
  const updateNow = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (update.status === 'available') updateNow.current?.focus();
  }, [update.status]);

  const loadStats = () =>
    invoke<{ entries?: number; bytes?: number } | null>('get_llm_cache_stats')
      .then((s) => setCache({ entries: num(s?.entries), bytes: num(s?.bytes) }))
      .catch(() => {});
  useEffect(() => {
    void loadStats();
  }, []);

  const wipeCache = async () => {
    void loadStats();
    const { entries, bytes } = cache;
    if (entries === 0) return;
    const ok = await dialog.confirm(
      `This will delete ${entryWord(entries)} (${formatBytes(bytes)}). Cache misses on the next run will fire fresh LLM calls — costs and wall-clock time return until the cache repopulates.`,
      { title: 'Wipe LLM prompt cache?', kind: 'warning', okLabel: 'Wipe Cache', destructive: true },
    );
    if (!ok) return;
    setWiping(true);
    try {
      await invoke('wipe_llm_cache');
      setCache({ entries: 0, bytes: 0 });
      console.info(`wiped ${entries} cache entries (${formatBytes(bytes)})`);
    } catch (e) {
      setError(`Wipe failed: ${errorText(e)}`);
    } finally {
      setWiping(false);
    }
  };

  const nameSaved = form.name.trim() !== '' && form.name === (stored['subject'] ?? '');
  const toneHint = toneOptions.find((t) => t.value === form.tone)?.hint ?? '';
  const versionLabel = update.version ? ` v${update.version}` : '';
  // The check's button stands until an update is found, and after a failed check (as Retry).
  const checks =
    update.status === 'idle' ||
    update.status === 'up-to-date' ||
    update.status === 'checking' ||
    (update.status === 'failed' && update.last !== 'install');

  return (
    <>
      <section class="wizard-section">
        <BadgedHeading badge={<StatusBadge done={nameSaved} label="saved" pendingLabel="pending" />}>Your name</BadgedHeading>
        <input type="text" aria-label="Your name" value={form.name} onInput={(e) => patchForm({ name: e.currentTarget.value })} />
        <p class="field-hint">Used so the pipeline writes actions and insights for you.</p>
      </section>
      <section class="wizard-section">
        <h3>Insight + action tone</h3>
        <p class="field-hint">
          Controls how insights and actions are framed — emphasis and word choice, not factual content. Patterns are descriptive and stay
          neutral regardless. The same evidence base produces the same factual claims at every setting.
        </p>
        <select class="model-select" aria-label="Insight + action tone" value={form.tone} onChange={(e) => patchForm({ tone: e.currentTarget.value })}>
          {toneOptions.map((t) => (
            <option key={t.value} value={t.value}>
              {t.label}
              {t.value === 'neutral' ? ' (default)' : ''}
            </option>
          ))}
        </select>
        <p class="field-hint">{toneHint}</p>
      </section>
      <CategoriesEditor categories={form.categories} setCategories={(categories) => patchForm({ categories })} />
      <section class="wizard-section">
        <h3>Pane sizes</h3>
        <p class="field-hint">
          Drag the splitters between the runs / file tree / markdown panes to resize. Reset returns to the ship-default layout.
        </p>
        <button class="btn-secondary" disabled={!onResetPaneSizes} onClick={() => onResetPaneSizes?.()}>
          Reset to default
        </button>
      </section>
      <section class="wizard-section">
        <h3>LLM prompt cache</h3>
        <p class="field-hint">
          Disk cache for LLM responses keyed by prompt + model + request params. Re-runs on identical inputs make zero LLM calls. Lives at{' '}
          <code>~/.quillmere/cache/</code>; deletes are recoverable only by re-running the pipeline.
        </p>
        <label class="checkbox-row">
          <input type="checkbox" checked={form.cacheEnabled} onChange={(e) => patchForm({ cacheEnabled: e.currentTarget.checked })} />
          Enable LLM prompt caching (recommended)
        </label>
        <div class="cache-stats row gap">
          <span class="muted">
            {entryWord(cache.entries)} on disk · {formatBytes(cache.bytes)}
          </span>
          <button class="btn-secondary" disabled={wiping || cache.entries === 0} onClick={() => void wipeCache()}>
            {wiping ? 'Wiping…' : 'Wipe cache'}
          </button>
        </div>
        <div class="row gap">
          <span>
            Chat transcripts live at <code>~/.quillmere/chats/</code>.
          </span>
          <button
            class="btn-secondary"
            onClick={() => invoke('reveal_chats_dir').catch((e: unknown) => setError(`Open Chats failed: ${errorText(e)}`))}
          >
            Open Chats
          </button>
        </div>
      </section>
      <section class="wizard-section">
        <h3>Updates</h3>
        <p>Current version: {version ? `v${version}` : 'unknown'}</p>
        {update.status === 'up-to-date' ? (
          <p class="verify-status verify-ok" role="status">
            <span aria-hidden="true">✓ </span>Up to date
          </p>
        ) : update.status === 'checking' ? (
          <p>Checking for updates…</p>
        ) : update.status === 'failed' ? (
          <Said class="verify-status verify-failed" data-testid="update-error">
            {isSignatureFailure(update.error)
              ? `⚠ Signature verification failed — refusing to install. The downloaded bundle may be corrupted or tampered with. (${update.error ?? ''})`
              : update.last === 'install'
                ? `Update failed: ${update.error || 'unknown error'}`
                : `Couldn't check for updates: ${update.error || 'unknown error'}`}
          </Said>
        ) : null}
        {checks && (
          // One button from the check to its result, kept while the check runs: the focus stays
          // on it, and the result is said (the failure as an alert).
          <button
            class="btn-secondary"
            aria-disabled={update.status === 'checking' ? 'true' : undefined}
            aria-busy={update.status === 'checking' ? 'true' : undefined}
            onClick={() => {
              if (update.status !== 'checking') void checkUpdate();
            }}
          >
            {update.status === 'failed' ? 'Retry' : 'Check for updates'}
          </button>
        )}
        {update.status === 'available' && (
          <>
            <p>
              <b>Update available: v{update.version}</b>
            </p>
            {update.notes && <pre class="release-notes">{update.notes}</pre>}
            <button class="btn-primary" ref={updateNow} onClick={() => void installUpdate()}>
              Update now
            </button>
            <p class="field-hint">Quillmere will download, install, and restart automatically.</p>
          </>
        )}
        {update.status === 'downloading' && (
          <>
            <p>
              Downloading{versionLabel}… {formatDownloadProgress(progress.downloaded, progress.total)}
            </p>
            <p class="field-hint">Don't quit Quillmere until the install finishes.</p>
          </>
        )}
        {update.status === 'installing' && <p>Installing{versionLabel}…</p>}
        {update.status === 'restarting' && <p>Restarting Quillmere…</p>}
        {update.status === 'failed' && update.last === 'install' && (
          <button class="btn-secondary" onClick={() => void installUpdate()}>
            Try again
          </button>
        )}
      </section>
    </>
  );
}
