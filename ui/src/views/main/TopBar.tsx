// The top bar: mode tabs, the current mode's trust text, the attestation badge and Settings.

import { RUN_MODES, disabledTabTooltip, modeInfo, modeUsable, type ModeAvailability, type RunMode } from '../../model/modes';
import { type ComponentChildren } from 'preact';

interface TopBarProps {
  mode: RunMode;
  availability: ModeAvailability;
  onMode: (mode: RunMode) => void;
  onOpenSettings: () => void;
  /** The attestation badge, when shown. */
  badge: ComponentChildren;
  /** The settings that hold the mode and its set-up could not be read: no mode is known. */
  modeUnknown: boolean;
}

const UNKNOWN_MODE = 'Not known: the settings could not be read.';

export function TopBar({ mode, availability, onMode, onOpenSettings, badge, modeUnknown }: TopBarProps) {
  return (
    <header class={`top-bar trust-bar trust-bar-${mode}`}>
      <div class="mode-group" role="tablist">
        {RUN_MODES.map((m) => {
          const usable = !modeUnknown && modeUsable(m.key, availability);
          const active = !modeUnknown && m.key === mode;
          const label = usable || modeUnknown ? m.label : `${m.label} (disabled)`;
          // Drawn anew when its name changes, so that the screen reader reads the name it has now
          // (see components/renamed.tsx).
          return (
            <button
              key={`${m.key} ${label}`}
              type="button"
              role="tab"
              aria-selected={active}
              class={`mode-btn mode-btn-${m.key}${active ? ' active' : ''}`}
              disabled={!usable}
              title={modeUnknown ? UNKNOWN_MODE : usable ? undefined : disabledTabTooltip(m.key, availability)}
              onClick={() => onMode(m.key)}
            >
              {label}
            </button>
          );
        })}
      </div>
      <span class="trust-text">
        {modeUnknown ? 'The run mode is not known: the settings could not be read.' : modeInfo(mode).trust}
      </span>
      <div class="top-bar-right">
        {badge}
        <button type="button" class="settings-btn" title="Settings" onClick={onOpenSettings}>
          <span class="settings-btn-icon" aria-hidden="true">
            ⚙
          </span>
          <span class="settings-btn-text">Settings</span>
        </button>
      </div>
    </header>
  );
}
