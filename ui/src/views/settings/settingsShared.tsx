// Small pieces shared by the Settings dialog's tabs.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { asConfig } from '../../model/configKeys';

export interface SettingsRecord {
  tinfoil_key_masked?: string | null;
  tinfoil_key_set?: boolean;
  bundled_key_set?: boolean;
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

const RADIO_ARROWS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']);

export function EnableRadios({ enabled, set, name, label }: { enabled: boolean; set: (on: boolean) => void; name: string; label: string }) {
  // An arrow chooses the other radio, and the radio takes the focus once the window has drawn
  // that choice: the web view tells the reader of a changed choice only when it draws, of a focus
  // at once. Left to the web view, the focus moves first and the choice follows, so the reader says
  // the radio reached is not selected.
  const group = useRef<HTMLDivElement>(null);
  const focusOn = useRef<boolean | null>(null);
  useLayoutEffect(() => {
    const on = focusOn.current;
    if (on === null || on !== enabled) return;
    focusOn.current = null;
    const radio = group.current?.querySelector<HTMLInputElement>(`input[value="${on ? 'enable' : 'disable'}"]`);
    const focusIt = () => {
      if (radio?.isConnected && radio.checked) radio.focus();
    };
    // The frame after the one that draws the choice.
    requestAnimationFrame(() => requestAnimationFrame(focusIt));
  });
  const onKeyDown = (e: KeyboardEvent) => {
    if (!RADIO_ARROWS.has(e.key) || e.altKey || e.ctrlKey || e.metaKey) return;
    const radios = Array.from((e.currentTarget as HTMLElement).querySelectorAll<HTMLInputElement>('input[type=radio]'));
    const at = radios.indexOf(e.target as HTMLInputElement);
    if (at < 0) return;
    e.preventDefault();
    const forward = e.key === 'ArrowDown' || e.key === 'ArrowRight';
    const to = radios[(at + (forward ? 1 : radios.length - 1)) % radios.length]!;
    const on = to.value === 'enable';
    if (on === enabled) {
      to.focus();
      return;
    }
    focusOn.current = on;
    set(on);
  };
  return (
    <div class="enable-disable-radios" role="radiogroup" aria-label={label} ref={group} onKeyDown={onKeyDown}>
      {[true, false].map((on) => (
        <label key={String(on)} class={`enable-radio${enabled === on ? ' active' : ''}`}>
          <input type="radio" name={name} value={on ? 'enable' : 'disable'} checked={enabled === on} onChange={() => set(on)} />
          {on ? 'Enable' : 'Disable'}
        </label>
      ))}
    </div>
  );
}
