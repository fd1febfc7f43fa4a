// The Settings dialog: a tab bar and one tab at a time, saved as it changes (see useSettingsForm).

import { Said } from '../../components/announce';
import { useState } from 'preact/hooks';
import { useDialogFocus } from '../../components/dialogFocus';
import { useEscape } from '../../components/useEscape';
import { CloudTab } from './CloudTab';
import { DevTab } from './DevTab';
import { GeneralTab } from './GeneralTab';
import { LocalTab } from './LocalTab';
import { useSettingsForm } from './useSettingsForm';
import { useUpdater } from './useUpdater';

export { SAVE_SETTLE_MS } from './useSettingsForm';

export interface SettingsDialogProps {
  onClose: () => void;
  /** Re-runs the availability refresh. */
  onChanged: () => void;
  onResetPaneSizes?: () => void;
}

const TABS = [
  ['general', 'General'],
  ['local', 'Local'],
  ['tee', 'Private Cloud'],
  ['dev', 'Development'],
] as const;
type Tab = (typeof TABS)[number][0];

/** The tab an arrow key (or Home, End) of the tab list goes to, wrapping round; null for other keys. */
export function tabKeyTarget(key: string, at: number, count: number): number | null {
  if (key === 'ArrowRight') return (at + 1) % count;
  if (key === 'ArrowLeft') return (at - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}

export function SettingsDialog({ onClose, onChanged, onResetPaneSizes }: SettingsDialogProps) {
  const [tab, setTab] = useState<Tab>('general');
  // Left and Right (Home, End) move between the tabs and show the one they reach.
  const onTabKey = (e: KeyboardEvent) => {
    const at = TABS.findIndex(([id]) => id === tab);
    const to = tabKeyTarget(e.key, at, TABS.length);
    if (to === null) return;
    e.preventDefault();
    const id = TABS[to]![0];
    setTab(id);
    (e.currentTarget as HTMLElement).querySelector<HTMLElement>(`#settings-tab-${id}`)?.focus();
  };
  const s = useSettingsForm(onChanged);
  const updater = useUpdater();
  const { form, record, stored, saving, error } = s;

  const close = () => {
    s.close();
    onClose();
  };
  useEscape(close);
  const box = useDialogFocus();

  if (!form || !record || !stored) {
    return (
      <div class="modal-backdrop" onClick={close}>
        <div class="modal" ref={box} role="dialog" aria-modal="true" aria-label="Settings" onClick={(e) => e.stopPropagation()}>
          {error ? <Said class="error">{error}</Said> : <p>Loading…</p>}
        </div>
      </div>
    );
  }

  const body = {
    general: () => (
      <GeneralTab
        form={form}
        stored={stored}
        patchForm={s.patchForm}
        setError={s.setError}
        updater={updater}
        onResetPaneSizes={onResetPaneSizes}
      />
    ),
    local: () => (
      <LocalTab
        form={form}
        patchForm={s.patchForm}
        setStored={s.setStored}
        local={s.local}
        localState={s.localState}
        localSatisfied={s.localSatisfied}
        setError={s.setError}
      />
    ),
    tee: () => (
      <CloudTab
        form={form}
        patchForm={s.patchForm}
        provider={s.provider}
        record={record}
        keyEntry={s.key}
        setKey={s.setKey}
        keyOnFile={s.keyOnFile}
        storedUnverified={s.storedUnverified}
        onStoredKeyVerified={s.storedKeyVerified}
        saving={saving}
        cloudSatisfied={s.cloudSatisfied}
      />
    ),
    dev: () => <DevTab form={form} patchForm={s.patchForm} />,
  }[tab];

  return (
    <div class="modal-backdrop" onClick={close}>
      <div class="modal wizard-modal" ref={box} role="dialog" aria-modal="true" aria-label="Settings" onClick={(e) => e.stopPropagation()}>
        <div class="settings-fixed-head">
          <h2>Settings</h2>
          {s.unread !== null && (
            <Said class="error settings-unread">
              These are the defaults, not your settings, which could not be read: {s.unread}. Nothing changed here is saved.
            </Said>
          )}
          <div class="settings-tabs" role="tablist" aria-label="Settings" onKeyDown={onTabKey}>
            {TABS.map(([id, label]) => (
              <button
                key={id}
                type="button"
                role="tab"
                id={`settings-tab-${id}`}
                aria-selected={tab === id}
                // Only the shown tab names the panel: the reader takes every tab that names the
                // panel holding the focus for a selected one.
                aria-controls={tab === id ? `settings-panel-${id}` : undefined}
                tabIndex={tab === id ? 0 : -1}
                class={`settings-tab${tab === id ? ' active' : ''}`}
                onClick={() => setTab(id)}
              >
                {label}
              </button>
            ))}
          </div>
        </div>
        <div key={tab} class="settings-scroll-body" role="tabpanel" id={`settings-panel-${tab}`} aria-labelledby={`settings-tab-${tab}`}>
          {body()}
        </div>
        {error && <Said class="error">{error}</Said>}
        {!s.somethingSetUp && !saving && (
          <p class="field-hint wizard-gate-hint">
            You need at least one of Local or Private Cloud actually set up — a pipeline run has to happen somewhere.
          </p>
        )}
        {saving && <p class="settings-saving-indicator" role="status">Saving…</p>}
      </div>
    </div>
  );
}
