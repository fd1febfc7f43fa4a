// Small pieces shared by the Settings dialog's tabs.

import { asConfig } from '../../model/configKeys';

export interface SettingsRecord {
  tinfoil_key_masked?: string | null;
  tinfoil_key_set?: boolean;
  bundled_key_set?: boolean;
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

/** An event payload as a map: a JSON text or an object; anything else is empty. */
export function parse(payload: unknown): Record<string, unknown> {
  try {
    const v: unknown = typeof payload === 'string' ? JSON.parse(payload) : payload;
    return asConfig(v);
  } catch {
    return {};
  }
}

export function entryWord(n: number): string {
  return `${n.toLocaleString()} cache entr${n === 1 ? 'y' : 'ies'}`;
}

export function EnableRadios({ enabled, set, name, label }: { enabled: boolean; set: (on: boolean) => void; name: string; label: string }) {
  return (
    <div class="enable-disable-radios" role="radiogroup" aria-label={label}>
      {[true, false].map((on) => (
        <label key={String(on)} class={`enable-radio${enabled === on ? ' active' : ''}`}>
          <input type="radio" name={name} checked={enabled === on} onChange={() => set(on)} />
          {on ? 'Enable' : 'Disable'}
        </label>
      ))}
    </div>
  );
}
