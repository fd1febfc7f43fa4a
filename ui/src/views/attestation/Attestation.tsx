// The attestation badge of the top bar and, behind it, the dialog "Attestations": whether the
// confidential-inference service's enclaves run the published code, model by model and enclave by
// enclave. The checks themselves, the retries and when the dialog opens live in the main screen's
// controller (state/mainScreen.ts); these views only draw the last result.

import { ErrorBlock } from '../../components/errors';
import { Modal, ModalCloseActions, ModalHeader } from '../../components/Modal';
import {
  constituentsOf,
  failureClassLabel,
  text,
  type AttestationResult,
  type ConstituentAttestation,
} from '../../model/attestation';
import { formatDateTime } from '../../model/format';
import { modelDisplayLabel, providerDisplayName } from '../../model/providers';
import { ChainView } from './ChainView';

// ---------------------------------------------------------------------------------------------
// Badge

export interface AttestationBadgeProps {
  attestation: AttestationResult | null;
  checking: boolean;
  /** A transient failure will be checked again by itself; once the retries are used up it shows as failed. */
  retrying?: boolean | undefined;
  onClick: () => void;
}

/** A transient failure that is still being retried: shown as a hiccup, not as a failure. */
function hiccup(a: AttestationResult, retrying: boolean): boolean {
  return a.ok !== true && a.transient === true && retrying;
}

function badgeState(a: AttestationResult | null, checking: boolean, retrying: boolean): { icon: string; cls: string; tip: string } {
  if (checking || !a) return { icon: '⏳', cls: 'att-checking', tip: 'Verifying attestations…' };
  if (a.ok === true) return { icon: '🔒', cls: 'att-ok', tip: 'Attestations verified — click for details' };
  if (hiccup(a, retrying)) {
    return { icon: '⏳', cls: 'att-checking', tip: 'Verifying attestations… (temporary hiccup, retrying)' };
  }
  const failed = a.not_checked === true ? 'Attestations not checked' : 'Attestation failed';
  return { icon: '🔓', cls: 'att-fail', tip: `${failed} — click for details: ${text(a.error) || 'unknown'}` };
}

export function AttestationBadge({ attestation, checking, retrying = true, onClick }: AttestationBadgeProps) {
  const s = badgeState(attestation, checking, retrying);
  return (
    <button type="button" class={`att-indicator ${s.cls}`} title={s.tip} aria-label={s.tip} onClick={onClick}>
      <span class="att-icon" aria-hidden="true">
        {s.icon}
      </span>
      <span class="att-text">Attestations</span>
    </button>
  );
}

// ---------------------------------------------------------------------------------------------
// Dialog and panel

export interface AttestationDialogProps {
  attestation: AttestationResult | null;
  checking: boolean;
  retrying?: boolean | undefined;
  onRecheck: () => void;
  onClose: () => void;
}

export function AttestationDialog({ attestation, checking, retrying, onRecheck, onClose }: AttestationDialogProps) {
  return (
    <Modal className="attestation-modal" label="Attestations" onClose={onClose}>
      <ModalHeader title="Attestations" onClose={onClose} />
      <p class="field-hint">
        Verifies that the Private Cloud backend is running unmodified inside a Trusted Execution Environment. Probed automatically on
        launch.
      </p>
      <AttestationPanel status={attestation} checking={checking} retrying={retrying} onRecheck={onRecheck} />
      <ModalCloseActions onClose={onClose} />
    </Modal>
  );
}

export interface AttestationPanelProps {
  status: AttestationResult | null;
  checking: boolean;
  retrying?: boolean | undefined;
  onRecheck?: (() => void) | undefined;
}

function StatusLine({ status, busy, retrying }: { status: AttestationResult | null; busy: boolean; retrying: boolean }) {
  const provider = providerDisplayName(text(status?.provider)) || 'Tinfoil';
  if (busy || !status) {
    return (
      <span class="att-state-busy" data-testid="attestation-checking">
        ⏳ Checking…
      </span>
    );
  }
  if (status.ok === true) {
    const ts = typeof status.ts === 'number' && status.ts > 0 ? ` at ${formatDateTime(status.ts * 1000)}` : '';
    return (
      <span class="att-state-ok" data-testid="attestation-verified">
        {`✓ ${provider} attestation verified via SDK${ts}`}
      </span>
    );
  }
  if (hiccup(status, retrying)) {
    return (
      <span class="att-state-busy" data-testid="attestation-transient">
        {`⏳ ${provider} attestation re-checking… (temporary hiccup)`}
      </span>
    );
  }
  if (status.not_checked === true) {
    return (
      <span class="att-state-fail" data-testid="attestation-not-checked">
        ✗ Attestations could not be checked
      </span>
    );
  }
  return (
    <span class="att-state-fail" data-testid="attestation-failed">
      {`✗ ${provider} attestation failed`}
    </span>
  );
}

export function AttestationPanel({ status, checking, retrying = true, onRecheck }: AttestationPanelProps) {
  const busy = checking || !status;
  if (!status && !checking) return null;
  const error = text(status?.error);
  return (
    <div class="attestation-panel">
      <div class="attestation-status-line">
        <b>Attestations</b>
        <StatusLine status={status} busy={busy} retrying={retrying} />
        {onRecheck && (
          <button type="button" class="btn-secondary" data-testid="attestation-recheck" disabled={busy} onClick={onRecheck}>
            Recheck
          </button>
        )}
      </div>
      {status && status.not_checked !== true && (
        // Laid out but invisible during a recheck, so that the dialog keeps its size.
        <div class={busy ? 'attestation-busy-hidden' : undefined}>
          <EnclaveHealth status={status} />
          <ChainView status={status} />
        </div>
      )}
      {!busy && status && status.ok !== true && error !== '' &&
        (hiccup(status, retrying) ? (
          <p class="att-state-busy">
            Temporary verification hiccup — retrying automatically. This is an infrastructure blip, not a failed enclave check.
          </p>
        ) : (
          <ErrorBlock summary={error} trace={text(status.traceback)} />
        ))}
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Health

/** The constituent's model label, after the roles it serves when it has any. */
export function constituentLabel(c: ConstituentAttestation): string {
  const model = text(c.model);
  const label = modelDisplayLabel(model) || model;
  const roles = Array.isArray(c.roles) ? c.roles.filter((r): r is string => typeof r === 'string') : [];
  return roles.length > 0 ? `${roles.join('/')} (${label})` : label;
}

export function EnclaveHealth({ status }: { status: AttestationResult }) {
  const all = constituentsOf(status);
  const up = all.filter((c) => c.ok === true).length;
  const routerDown = all.length > 0 && up === 0 && all.every((c) => c.failure_class === 'router_down');
  return (
    <div class="enclave-health" data-testid="enclave-health">
      <b>Enclave health</b>
      <div class={routerDown ? 'enclave-health-summary att-state-fail' : 'enclave-health-summary'} data-testid="enclave-health-summary">
        {routerDown ? 'Router unreachable — all models down' : `${up}/${all.length} models up`}
      </div>
      {all.map((c, i) => (
        <HealthRow key={i} c={c} />
      ))}
    </div>
  );
}

export function HealthRow({ c }: { c: ConstituentAttestation }) {
  const [icon, word, cls] =
    c.ok === true
      ? ['✓', 'up', 'att-state-ok']
      : c.transient === true
        ? ['⏳', 're-checking…', 'att-state-busy']
        : ['✗', failureClassLabel(c.failure_class), 'att-state-fail'];
  return (
    <div class="health-row" data-testid={`health-row-${text(c.model)}`}>
      <span class={cls}>{icon}</span> {constituentLabel(c)} — <span class={cls}>{word}</span>
    </div>
  );
}
