// The export dialog ("Privacy Level") and the export-success note.

import { useId, useState } from 'preact/hooks';
import { useEscape } from '../../components/useEscape';
import { useDialogFocus } from '../../components/dialogFocus';
import { messageBox } from '../../components/Modal';
import { MIN_SLIDER_TIER_INDEX, PRIVACY_TIERS, tierNounPlural } from '../../model/tiers';
import type { ExportCounts } from './exportFlow';

/** The dialog's index of a stored tier; a level not in the table shows as "insights". */
export function dialogTierIndex(level: unknown): number {
  const i = PRIVACY_TIERS.findIndex((t) => t.level === level);
  return i >= 0 ? i : MIN_SLIDER_TIER_INDEX;
}

export interface ExportDialogProps {
  counts: ExportCounts;
  runCount: number;
  privacyLevel: string;
  setPrivacyLevel: (level: string) => void;
  exportDir: string | null;
  onPickDir: () => void;
  onExport: () => void;
  onCancel: () => void;
}

const LAST = PRIVACY_TIERS.length - 1;

function tickShift(i: number): string {
  return i === 0 ? '0%' : i === LAST ? '-100%' : '-50%';
}

export function ExportDialog(p: ExportDialogProps) {
  const current = dialogTierIndex(p.privacyLevel);
  const [rawAck, setRawAck] = useState(false);
  useEscape(p.onCancel);
  const box = useDialogFocus();
  const destLabelId = useId();
  const destId = useId();
  const isRaw = !!PRIVACY_TIERS[current]!.raw;
  const onSlide = (v: number) => {
    const tier = PRIVACY_TIERS[Math.max(MIN_SLIDER_TIER_INDEX, v)]!;
    if (!tier.raw) setRawAck(false);
    p.setPrivacyLevel(tier.level);
  };
  return (
    <div class="modal-backdrop" onClick={p.onCancel}>
      <div class="modal privacy-modal" ref={box} role="dialog" aria-modal="true" aria-label="Privacy Level" onClick={(e) => e.stopPropagation()}>
        <h2>Privacy Level</h2>
        <p class="modal-lead">
          {'Filter your personal data before sharing with other apps, people, or AI agents.'}
          {p.runCount > 1 ? ` Applies to all ${p.runCount} selected runs.` : ''}
        </p>
        <div class="privacy-bar">
          <div class="privacy-ticks">
            {PRIVACY_TIERS.map((t, i) => (
              <span
                key={t.level}
                class={i < MIN_SLIDER_TIER_INDEX ? 'disabled' : i <= current ? 'included' : 'excluded'}
                style={{ left: `${(i / LAST) * 100}%`, transform: `translateX(${tickShift(i)})` }}
              >
                {t.floor ? (
                  <>
                    <span aria-hidden="true">🔒 </span>
                    {t.name}
                  </>
                ) : (
                  t.name
                )}
              </span>
            ))}
          </div>
          {/* The slider spans the tiers a user can choose: it starts at the first of them. */}
          <input
            type="range"
            class="privacy-slider"
            style={{ marginLeft: `${(MIN_SLIDER_TIER_INDEX / LAST) * 100}%`, width: `${((LAST - MIN_SLIDER_TIER_INDEX) / LAST) * 100}%` }}
            min={MIN_SLIDER_TIER_INDEX}
            max={LAST}
            step={1}
            value={Math.max(current, MIN_SLIDER_TIER_INDEX)}
            aria-label="Privacy level"
            aria-valuetext={PRIVACY_TIERS[current]!.name}
            onInput={(e) => onSlide(Number((e.currentTarget as HTMLInputElement).value))}
          />
          <div class="privacy-ends">
            <span>most private</span>
            <span>least private (incl. raw documents)</span>
          </div>
        </div>
        <div class="privacy-preview">
          {PRIVACY_TIERS.map((t, i) => {
            const n = p.counts[t.countKey];
            return (
              <div key={t.level} class={i <= current ? 'included' : 'excluded'}>
                <span class="privacy-row-label">{t.name}</span>
                <span class="privacy-row-count">{`${n} ${n === 1 ? t.noun : tierNounPlural(t)}${t.floor ? ' · always included' : ''}`}</span>
              </div>
            );
          })}
        </div>
        {isRaw ? (
          <div class="privacy-warning">
            <p>
              <span aria-hidden="true">⚠ </span>Raw source documents will leave this machine. This is the genuinely irreversible step — the unprocessed personal substrate, not just the derived layers.
            </p>
            <label class="checkbox-row">
              <input type="checkbox" checked={rawAck} onChange={(e) => setRawAck((e.currentTarget as HTMLInputElement).checked)} /> I understand
            </label>
          </div>
        ) : null}
        <div class="privacy-dest">
          <span class="privacy-dest-label" id={destLabelId}>
            Destination
          </span>
          <code id={destId} title={p.exportDir ?? ''}>
            {p.exportDir || '…'}
          </code>
          {/* Read with what it changes: "Change…, Destination <folder>". */}
          <button type="button" class="btn-secondary" aria-describedby={`${destLabelId} ${destId}`} onClick={p.onPickDir}>
            Change…
          </button>
        </div>
        <div class="modal-actions">
          <button type="button" class="btn-secondary" onClick={p.onCancel}>
            Cancel
          </button>
          <button type="button" class="btn-primary" disabled={isRaw && !rawAck} onClick={p.onExport}>
            Export
          </button>
        </div>
      </div>
    </div>
  );
}

export interface ExportSuccessNoteProps {
  dest: string;
  /** The runs whose existing copy the user kept, when some were. */
  skipped?: string | null;
  onClose: () => void;
  onReveal: () => void;
}

export function ExportSuccessNote({ dest, skipped, onClose, onReveal }: ExportSuccessNoteProps) {
  useEscape(onClose);
  const box = useDialogFocus();
  return (
    <div class="modal-backdrop" onClick={onClose}>
      <div
        class="modal success-modal"
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label="Export successful"
        aria-describedby={skipped ? 'export-success-dest export-success-skipped' : 'export-success-dest'}
        onClick={(e) => e.stopPropagation()}
        {...messageBox(onClose)}
      >
        <svg class="success-logo" viewBox="0 0 64 64" aria-hidden="true">
          <circle cx="32" cy="32" r="30" fill="#3a8a4a" />
          <path d="M19 33 l9 9 l17 -19" fill="none" stroke="#fff" stroke-width="6" stroke-linecap="round" stroke-linejoin="round" />
        </svg>
        <h2>Export successful</h2>
        {dest && (
          <p class="success-dest" id="export-success-dest">
            {'The notes are in '}
            <code>{dest}</code>
          </p>
        )}
        {skipped && (
          <p class="success-skipped" id="export-success-skipped">
            {skipped}
          </p>
        )}
        <div class="success-actions">
          <button type="button" class="btn-primary" onClick={onClose}>
            OK
          </button>
          <button type="button" class="btn-secondary" onClick={onReveal}>
            Show in Files
          </button>
        </div>
      </div>
    </div>
  );
}
