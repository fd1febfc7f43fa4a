// The main screen: the page's root view. It lays out the top bar and the three panes, owns the
// state that more than one view needs, and answers the native menu.
//
// The views that fill the panes and the dialogs (runs list, input staging, run tree, document
// pane, Settings, wizard, chat panel, ...) plug into the marked places below.

import { useEffect, useRef, useState } from 'preact/hooks';
import { dialog, invoke, listen, ready } from './ipc';
import {
  INITIAL_AVAILABILITY,
  RUN_MODES,
  disabledTabTooltip,
  modeInfo,
  modeUsable,
  type ModeAvailability,
  type RunMode,
} from './modes';
import { usePaneWidths, type SizedPane } from './paneWidths';
import { ChatPanel } from './views/chat/ChatPanel';

/** Native menu ids; each arrives as an event of the same name with a null payload. */
export const MENU_EVENTS = [
  'open-settings',
  'open-wizard',
  'open-easy-wizard',
  'menu-add-file',
  'menu-add-folder',
  'menu-export-selected',
] as const;

export type MenuEvent = (typeof MENU_EVENTS)[number];

export interface WizardState {
  firstRun: boolean;
  easy: boolean;
}

// ---------------------------------------------------------------------------------------------
// Top bar

interface TopBarProps {
  mode: RunMode;
  availability: ModeAvailability;
  onMode: (mode: RunMode) => void;
  onOpenSettings: () => void;
}

function TopBar({ mode, availability, onMode, onOpenSettings }: TopBarProps) {
  return (
    <header class={`top-bar trust-bar trust-bar-${mode}`}>
      <div class="mode-group" role="tablist">
        {RUN_MODES.map((m) => {
          const usable = modeUsable(m.key, availability);
          const active = m.key === mode;
          return (
            <button
              key={m.key}
              type="button"
              role="tab"
              aria-selected={active}
              class={`mode-btn mode-btn-${m.key}${active ? ' active' : ''}`}
              disabled={!usable}
              title={usable ? undefined : disabledTabTooltip(m.key, availability)}
              onClick={() => onMode(m.key)}
            >
              {usable ? m.label : `${m.label} (disabled)`}
            </button>
          );
        })}
      </div>
      <span class="trust-text">{modeInfo(mode).trust}</span>
      <div class="top-bar-right">
        {/* attestation badge */}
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

// ---------------------------------------------------------------------------------------------
// Panes

function Splitter({ pane, onStart }: { pane: SizedPane; onStart: (p: SizedPane, e: MouseEvent) => void }) {
  return <div class="splitter" aria-hidden="true" data-pane={pane} onMouseDown={(e) => onStart(pane, e)} />;
}

/**
 * A dialog whose full view has not been built into the page yet: it shows its title and closes
 * on its button, the backdrop or Escape.
 */
function PlaceholderDialog({ title, onClose }: { title: string; onClose: () => void }) {
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onCloseRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="modal-backdrop" onClick={onClose}>
      <div
        class="modal placeholder-modal"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onClick={(e) => e.stopPropagation()}
      >
        <h1>{title}</h1>
        <div class="modal-actions">
          <button type="button" class="btn-primary" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Root

export function App() {
  const [mode, setMode] = useState<RunMode>('local');
  const [availability] = useState<ModeAvailability>(INITIAL_AVAILABILITY);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [wizard, setWizard] = useState<WizardState | null>(null);
  const panes = usePaneWidths();

  // Menu handlers read the newest state through this reference: the listeners are registered
  // once at mount and must never act on the state of an earlier render.
  const menuActions: Record<MenuEvent, () => void> = {
    'open-settings': () => setSettingsOpen(true),
    'open-wizard': () => {
      setSettingsOpen(false);
      setWizard({ firstRun: false, easy: false });
    },
    'open-easy-wizard': () => {
      setSettingsOpen(false);
      setWizard({ firstRun: false, easy: true });
    },
    // Staging (file and folder pickers) and the export flow take these over.
    'menu-add-file': () => {},
    'menu-add-folder': () => {},
    'menu-export-selected': () => {},
  };
  const menuRef = useRef(menuActions);
  menuRef.current = menuActions;

  useEffect(() => {
    const stops = MENU_EVENTS.map((name) => listen(name, () => menuRef.current[name]()));
    // Nothing is selected at start, so the native "Export Selected…" item starts disabled.
    invoke('set_export_menu_enabled', { enabled: false }).catch(() => {});
    // Last mount effect of the page (children's effects run first): every listener is in place,
    // so the host may now deliver the events it held back.
    ready();
    return () => stops.forEach((stop) => stop());
  }, []);

  return (
    <div class="app">
      <TopBar
        mode={mode}
        availability={availability}
        onMode={setMode}
        onOpenSettings={() => setSettingsOpen(true)}
      />
      <div class="body body-3pane">
        <section class="pane runs-pane" style={{ width: `${panes.widths.runs}px` }}>
          {/* runs list */}
        </section>
        <Splitter pane="runs" onStart={panes.startDrag} />
        <section class="pane tree-pane" style={{ width: `${panes.widths.middle}px` }}>
          {/* run tree of the current run, else input staging */}
        </section>
        <Splitter pane="middle" onStart={panes.startDrag} />
        <section class="pane md-pane">{/* document pane */}</section>
      </div>
      {/* Overlays, each present only while its state says so. */}
      {wizard && (
        <PlaceholderDialog
          title={wizard.easy ? 'Easy Wizard' : 'Onboarding Wizard'}
          onClose={() => setWizard(null)}
        />
      )}
      {settingsOpen && <PlaceholderDialog title="Settings" onClose={() => setSettingsOpen(false)} />}
      {/* attestation dialog, confirm dialog, Run details, rejected files, export, drop overlay */}
      <ChatPanel
        requestConfirm={(r) =>
          void dialog
            .confirm(r.message, { title: r.title, okLabel: r.confirmLabel, kind: 'warning' })
            .then((ok) => (ok ? r.onConfirm() : undefined))
            .catch(() => {})
        }
      />
    </div>
  );
}
