// Attestation: checks from this page (start-up, after the wizard, Recheck, retries) and the
// backend's hourly result; each new result may open the dialog and may schedule a retry.

import { invoke } from '../ipc';
import { nextRetry, opensDialog, rejectedCheckRecord, type AttestationResult } from '../model/attestation';
import { ScreenPart, type ScreenContext } from './screenContext';

export class AttestationChecks extends ScreenPart {
  /** Whether the previous attestation result passed (null before the first). */
  private attestationLastOk: boolean | null = null;
  /** Automatic retries made for the current run of transient results. */
  private attestationRetries = 0;
  private attestationRetryTimer: ReturnType<typeof setTimeout> | null = null;

  /** `mounted`: whether the screen is mounted (retries are scheduled only then). */
  constructor(
    ctx: ScreenContext,
    private readonly mounted: () => boolean,
  ) {
    super(ctx);
  }

  async checkAttestation(): Promise<void> {
    this.store.patch({ attestationChecking: true });
    let result: AttestationResult;
    try {
      const reply = await invoke('verify_attestation');
      result = reply !== null && typeof reply === 'object' ? (reply as AttestationResult) : rejectedCheckRecord('no result');
    } catch (e) {
      result = rejectedCheckRecord(e);
    }
    this.store.patch({ attestationChecking: false });
    this.applyAttestation(result);
  }

  applyAttestation(r: AttestationResult | null): void {
    if (!r || typeof r !== 'object' || Array.isArray(r)) return;
    const open = opensDialog(this.attestationLastOk, r);
    this.attestationLastOk = r.ok === true;
    this.cancelAttestationRetry();
    const retry = nextRetry(r, this.attestationRetries);
    this.attestationRetries = retry.count;
    const delay = this.mounted() ? retry.delayMs : null;
    const patch = { attestation: r, attestationRetrying: delay !== null };
    this.store.patch(open ? { ...patch, attestationOpen: true } : patch);
    if (delay !== null) {
      this.attestationRetryTimer = setTimeout(() => {
        this.attestationRetryTimer = null;
        void this.checkAttestation();
      }, delay);
    }
  }

  cancelAttestationRetry(): void {
    if (this.attestationRetryTimer !== null) clearTimeout(this.attestationRetryTimer);
    this.attestationRetryTimer = null;
  }
}
