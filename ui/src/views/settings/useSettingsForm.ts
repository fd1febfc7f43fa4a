// The state of the Settings dialog: the stored settings, the form, the key entry and saving. The
// dialog has no Save button: it saves once a change has settled (SAVE_SETTLE_MS after the last
// edit that leaves the form different from what is stored), and once more when it closes.

import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../ipc';
import { NO_KEY_ENTRY, storedKeyUntouched, type KeyEntry } from '../../components/ProviderKeyEntry';
import { redactKeys } from '../../model/secrets';
import { asConfig, type ConfigMap } from '../../model/configKeys';
import { isLocalReady, providerTable } from '../../model/providers';
import { buildPatch, categoriesValid, changedKeys, readForm, type SettingsForm } from '../../model/settingsForm';
import { useLocalModelController } from '../../state/localModelController';
import { errorText, type SettingsRecord } from './settingsShared';

export const SAVE_SETTLE_MS = 500;

export function useSettingsForm(onChanged: () => void) {
  const [record, setRecord] = useState<SettingsRecord | null>(null);
  const [stored, setStored] = useState<ConfigMap | null>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [key, setKey] = useState<KeyEntry>(NO_KEY_ENTRY);
  const [saving, setSaving] = useState(false);
  /** Counts finished saves, so that a form still differing afterwards waits for another save. */
  const [saveCount, setSaveCount] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [local, localState] = useLocalModelController();

  const patchForm = (p: Partial<SettingsForm>) => setForm((f) => (f ? { ...f, ...p } : f));

  // Opening.
  useEffect(() => {
    Promise.all([
      invoke<SettingsRecord>('get_settings').then(
        (r) => r ?? {},
        (e: unknown) => {
          setError(errorText(e));
          return null;
        },
      ),
      invoke<unknown>('get_config').then(asConfig, () => ({})),
    ]).then(([r, c]) => {
      if (!r) return;
      setRecord(r);
      setStored(c);
      setForm(readForm(c, { keySet: r.tinfoil_key_set === true, bundledKeySet: r.bundled_key_set === true }));
    });
    void local.refresh();
  }, []);

  const provider = form ? providerTable[form.provider] : undefined;
  const keyOnFile = record?.tinfoil_key_set === true;
  const localReadyNow =
    !!form && form.localEnabled && isLocalReady(form.backend, localState.stat?.downloaded === true, localState.verifyStatus === 'done');
  const localSatisfied = localReadyNow || (!!form?.localEnabled && stored?.['local_setup_mode'] === 'verified');
  const storedKeyInUse = !!form?.cloudEnabled && storedKeyUntouched(keyOnFile, key);
  const verifiedNewKey = key.verifyStatus === 'verified' && key.newKey.trim() !== '';
  const cloudSatisfied =
    !!form?.cloudEnabled && (key.verifyStatus === 'verified' || storedKeyInUse || record?.bundled_key_set === true);
  const somethingSetUp = localSatisfied || cloudSatisfied;

  /** Whether a save would store something; a pending clear counts only when asked. */
  const wantsSave = (withClear: boolean): boolean =>
    !!form &&
    !!stored &&
    !!record &&
    form.name.trim() !== '' &&
    somethingSetUp &&
    categoriesValid(form.categories) &&
    (changedKeys(form, stored, localReadyNow).size > 0 || (form.cloudEnabled && (verifiedNewKey || (withClear && key.pendingClear))));

  const savingRef = useRef(false);
  const save = async (): Promise<void> => {
    if (!form || !stored || savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    setError(null);
    try {
      let keyStored = false;
      if (form.cloudEnabled && verifiedNewKey) {
        await invoke('save_settings', { tinfoilKey: key.newKey.trim() });
        keyStored = true;
      } else if (form.cloudEnabled && key.pendingClear) {
        await invoke('save_settings', { tinfoilKey: '' });
        keyStored = true;
      }
      const patch = buildPatch(form, stored, localReadyNow);
      await invoke('update_config', { patch });
      // The stored copy takes the patch at once, so a failed reload below cannot keep the form
      // looking unsaved (which would save it again and again).
      const next: ConfigMap = { ...stored };
      for (const [k, v] of Object.entries(patch)) {
        if (v === null) delete next[k];
        else next[k] = v;
      }
      setStored(next);
      // A stored key or clear is settled: the entry goes back to the stored key, so the next save
      // only follows a new change.
      if (keyStored) setKey(NO_KEY_ENTRY);
      onChanged();
      try {
        const [r, c] = await Promise.all([invoke<SettingsRecord>('get_settings'), invoke<unknown>('get_config').then(asConfig, () => ({}))]);
        setRecord(r ?? {});
        setStored(c);
      } catch {
        // The form keeps its values; the next open reads them again.
      }
    } catch (e) {
      // The error may quote what was sent: what is shown and logged never holds the key.
      const message = redactKeys(errorText(e), [key.newKey]);
      setError(message);
      throw new Error(message);
    } finally {
      savingRef.current = false;
      setSaving(false);
      setSaveCount((n) => n + 1);
    }
  };

  // Save once the form has settled: every edit restarts the wait, and nothing is saved while the
  // form equals what is stored.
  const shouldSave = !saving && wantsSave(false);
  useEffect(() => {
    if (!shouldSave) return;
    const t = setTimeout(() => save().catch((e: unknown) => console.error('auto-save:', errorText(e))), SAVE_SETTLE_MS);
    return () => clearTimeout(t);
  }, [shouldSave, form, key, localReadyNow, saveCount]);

  /** Saves what is unsaved, if anything; called as the dialog closes. */
  const flush = () => {
    if (!savingRef.current && wantsSave(true)) save().catch((e: unknown) => console.error('flush-save:', errorText(e)));
  };

  return {
    record,
    stored,
    setStored,
    form,
    patchForm,
    key,
    setKey,
    saving,
    error,
    setError,
    local,
    localState,
    provider,
    keyOnFile,
    localSatisfied,
    cloudSatisfied,
    somethingSetUp,
    flush,
  };
}
