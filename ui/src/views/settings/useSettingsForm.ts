// The state of the Settings dialog: the stored settings, the form, the key entry and saving. The
// dialog has no Save button: it saves once a change has settled (SAVE_SETTLE_MS after the last
// edit that leaves the form different from what is stored), and once more when it closes, whether
// the user closed it or the main screen took it away; a change made while a save runs is saved
// after it. "Settings saved" is said once the user's changes are saved and no edit followed for
// SAVED_SETTLE_MS: once for a word typed, never for a save the user did not ask for by an edit.

import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../ipc';
import { announce } from '../../components/announce';
import { NO_KEY_ENTRY, storedKeyUntouched, UNVERIFIED_KEY_MARK, type KeyEntry } from '../../components/ProviderKeyEntry';
import { redactKeys } from '../../model/secrets';
import { sameJson } from '../../state/sameJson';
import { asConfig, type ConfigMap } from '../../model/configKeys';
import { isLocalReady, providerTable } from '../../model/providers';
import { buildPatch, categoriesValid, changedKeys, readForm, type SettingsForm } from '../../model/settingsForm';
import { useLocalModelController, type LocalModelState } from '../../state/localModelController';
import { errorText } from '../../model/errorWords';
import { type SettingsRecord } from './settingsShared';

export const SAVE_SETTLE_MS = 500;
/** How long a save stands with no edit after it before it is said. */
export const SAVED_SETTLE_MS = 1000;

/** Whether storing the patch over stored changes a value (a key set to what it holds changes none). */
export function patchChanges(patch: ConfigMap, stored: ConfigMap): boolean {
  return Object.entries(patch).some(([k, v]) => (v === null ? k in stored : !(k in stored) || !sameJson(stored[k], v)));
}

interface FormValues {
  form: SettingsForm | null;
  stored: ConfigMap | null;
  record: SettingsRecord | null;
  key: KeyEntry;
  /** Why the stored settings could not be read: the form then holds the defaults, never saved. */
  unread: string | null;
}

/** What the values set up, and whether a save would store something (a pending clear only when asked). */
function evaluate({ form, stored, record, key, unread }: FormValues, localState: LocalModelState) {
  const keyOnFile = record?.tinfoil_key_set === true;
  const localReadyNow =
    !!form && form.localEnabled && isLocalReady(form.backend, localState.stat?.downloaded === true, localState.verifyStatus === 'done');
  const localSatisfied = localReadyNow || (!!form?.localEnabled && stored?.['local_setup_mode'] === 'verified');
  const storedKeyInUse = !!form?.cloudEnabled && storedKeyUntouched(keyOnFile, key);
  const verifiedNewKey = key.verifyStatus === 'verified' && key.newKey.trim() !== '';
  const cloudSatisfied =
    !!form?.cloudEnabled && (key.verifyStatus === 'verified' || storedKeyInUse || record?.bundled_key_set === true);
  const somethingSetUp = localSatisfied || cloudSatisfied;
  const wants = (withClear: boolean): boolean =>
    !!form &&
    !!stored &&
    !!record &&
    unread === null &&
    form.name.trim() !== '' &&
    somethingSetUp &&
    categoriesValid(form.categories) &&
    (changedKeys(form, stored, localReadyNow).size > 0 || (form.cloudEnabled && (verifiedNewKey || (withClear && key.pendingClear))));
  return { localReadyNow, localSatisfied, cloudSatisfied, somethingSetUp, verifiedNewKey, wants };
}

export function useSettingsForm(onChanged: () => void) {
  const [record, setRecord] = useState<SettingsRecord | null>(null);
  const [stored, setStored] = useState<ConfigMap | null>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [key, setKey] = useState<KeyEntry>(NO_KEY_ENTRY);
  const [saving, setSaving] = useState(false);
  /** Counts finished saves, so that a form still differing afterwards waits for another save. */
  const [saveCount, setSaveCount] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [unread, setUnread] = useState<string | null>(null);
  const [local, localState] = useLocalModelController();

  /** Set by the user's edits; a save that follows one is said once it has settled. */
  const edited = useRef(false);
  const savedNotice = useRef<ReturnType<typeof setTimeout> | null>(null);
  const quietSavedNotice = () => {
    if (savedNotice.current !== null) clearTimeout(savedNotice.current);
    savedNotice.current = null;
  };
  const userEdit = () => {
    edited.current = true;
    quietSavedNotice();
  };
  const patchForm = (p: Partial<SettingsForm>) => {
    userEdit();
    setForm((f) => (f ? { ...f, ...p } : f));
  };
  const setKeyByUser: typeof setKey = (k) => {
    userEdit();
    setKey(k);
  };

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
      invoke<unknown>('get_config').then(asConfig, (e: unknown) => {
        // Shown as the defaults, and said to be: the stored settings stay as they are.
        const why = errorText(e);
        cur.current = { ...cur.current, unread: why };
        setUnread(why);
        return {};
      }),
    ]).then(([r, c]) => {
      if (!r) return;
      setRecord(r);
      setStored(c);
      setForm(readForm(c, { keySet: r.tinfoil_key_set === true, bundledKeySet: r.bundled_key_set === true }));
    });
    void local.refresh();
  }, []);

  // The newest values, for saves that run on after the dialog has closed.
  const cur = useRef<FormValues>({ form, stored, record, key, unread });
  cur.current = { form, stored, record, key, unread: cur.current.unread ?? unread };
  const onChangedRef = useRef(onChanged);
  onChangedRef.current = onChanged;

  const provider = form ? providerTable[form.provider] : undefined;
  const keyOnFile = record?.tinfoil_key_set === true;
  const now = evaluate(cur.current, localState);
  const { localSatisfied, cloudSatisfied, somethingSetUp } = now;

  const savingRef = useRef(false);
  /** A save asked for on close while another save ran: it follows that one. */
  const saveAfter = useRef(false);
  const closed = useRef(false);

  const save = async (): Promise<void> => {
    const { form, stored, key, unread } = cur.current;
    if (!form || !stored || unread !== null || savingRef.current) return;
    const { localReadyNow, verifiedNewKey } = evaluate(cur.current, local.state);
    savingRef.current = true;
    const byUser = edited.current;
    edited.current = false;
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
      // Settings stores only a verified key (or clears it): a mark of an unverified one goes.
      if (keyStored && UNVERIFIED_KEY_MARK in stored) patch[UNVERIFIED_KEY_MARK] = null;
      await invoke('update_config', { patch });
      // The stored copy takes the patch at once, so a failed reload below cannot keep the form
      // looking unsaved (which would save it again and again).
      const next: ConfigMap = { ...stored };
      for (const [k, v] of Object.entries(patch)) {
        if (v === null) delete next[k];
        else next[k] = v;
      }
      cur.current = { ...cur.current, stored: next };
      setStored(next);
      // A stored key or clear is settled: the entry goes back to the stored key, so the next save
      // only follows a new change.
      if (keyStored) {
        cur.current = { ...cur.current, key: NO_KEY_ENTRY };
        setKey(NO_KEY_ENTRY);
      }
      onChangedRef.current();
      if (byUser && (keyStored || patchChanges(patch, stored))) {
        quietSavedNotice();
        savedNotice.current = setTimeout(() => {
          savedNotice.current = null;
          announce('Settings saved');
        }, SAVED_SETTLE_MS);
      }
      try {
        const [r, c] = await Promise.all([invoke<SettingsRecord>('get_settings'), invoke<unknown>('get_config').then(asConfig)]);
        cur.current = { ...cur.current, record: r ?? {}, stored: c };
        setRecord(r ?? {});
        setStored(c);
      } catch {
        // The form keeps its values; the next open reads them again.
      }
    } catch (e) {
      // The edits are still unsaved: the save that stores them says so.
      if (byUser) edited.current = true;
      // The error may quote what was sent: what is shown and logged never holds the key.
      const message = redactKeys(errorText(e), [key.newKey]);
      setError(message);
      throw new Error(message);
    } finally {
      savingRef.current = false;
      setSaving(false);
      setSaveCount((n) => n + 1);
      if (saveAfter.current) {
        saveAfter.current = false;
        flush();
      }
    }
  };

  // Save once the form has settled: every edit restarts the wait, and nothing is saved while the
  // form equals what is stored.
  const shouldSave = !saving && now.wants(false);
  useEffect(() => {
    if (!shouldSave) return;
    const t = setTimeout(() => save().catch((e: unknown) => console.error('auto-save:', errorText(e))), SAVE_SETTLE_MS);
    return () => clearTimeout(t);
  }, [shouldSave, form, key, now.localReadyNow, saveCount]);

  /** Saves what is unsaved, if anything, now or once the running save has ended. */
  function flush() {
    if (savingRef.current) {
      saveAfter.current = true;
      return;
    }
    if (evaluate(cur.current, local.state).wants(true)) save().catch((e: unknown) => console.error('flush-save:', errorText(e)));
  }

  /** The dialog closes: what is unsaved is saved, also when the dialog is taken away unasked. */
  const close = () => {
    if (closed.current) return;
    closed.current = true;
    flush();
  };
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => () => closeRef.current(), []);

  /** A check of the stored key passed: its mark of a key stored unverified goes. */
  const storedKeyVerified = () => {
    const { stored } = cur.current;
    if (!stored || !(UNVERIFIED_KEY_MARK in stored)) return;
    const next: ConfigMap = { ...stored };
    delete next[UNVERIFIED_KEY_MARK];
    cur.current = { ...cur.current, stored: next };
    setStored(next);
    invoke('update_config', { patch: { [UNVERIFIED_KEY_MARK]: null } }).catch(() => {});
  };

  return {
    record,
    stored,
    unread,
    storedUnverified: stored?.[UNVERIFIED_KEY_MARK] === true,
    storedKeyVerified,
    setStored,
    form,
    patchForm,
    key,
    setKey: setKeyByUser,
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
    close,
  };
}
