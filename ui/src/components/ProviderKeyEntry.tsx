// The API key block of a confidential-inference provider, shared by the onboarding wizard and the
// Settings dialog: tagline and sign-up link, the stored key in its masked form with Clear (or a
// password field with Undo), "Connect & verify", and the check's error.
//
// The key itself is only ever held in the password field's value and in the command arguments;
// the page shows a stored key only in the masked form the backend gives, and logs neither.

import { type ComponentChildren } from 'preact';
import { invoke } from '../ipc';
import { type Provider } from '../model/providers';
import { redactKeys } from '../model/secrets';
import { ErrorBlock } from './errors';
import { openExternalHandler } from './links';
import { errorText } from '../model/errorWords';

export type KeyStatus = 'idle' | 'verifying' | 'verified' | 'failed';

export interface KeyEntry {
  newKey: string;
  pendingClear: boolean;
  verifyStatus: KeyStatus;
  verifyError: string | null;
}

export const NO_KEY_ENTRY: KeyEntry = { newKey: '', pendingClear: false, verifyStatus: 'idle', verifyError: null };

/** Shown for a key on file whose masked form is unknown. */
export const MASK_PLACEHOLDER = '••••••••';

/** The key on file is what will be used: nothing typed and no clear pending. */
export function storedKeyUntouched(onFile: boolean, k: KeyEntry): boolean {
  return onFile && !k.pendingClear && k.newKey === '';
}

/** A change of the enable or setup choice: a failed or running check is forgotten. */
export function afterChoiceChange(k: KeyEntry): KeyEntry {
  return { ...k, verifyStatus: k.verifyStatus === 'failed' || k.verifyStatus === 'verifying' ? 'idle' : k.verifyStatus, verifyError: null };
}

/**
 * What `save_settings` gets as `tinfoilKey`: the typed key, whether its check passed or not (a
 * check that could not reach the service must not lose it), "" to remove the stored one, or null
 * to keep it. A key stored unverified is marked so (`unverifiedKeyMark`) and never shown as
 * verified until a check passes.
 */
export function keyToSave(k: KeyEntry): string | null {
  const typed = k.newKey.trim();
  if (typed) return typed;
  return k.pendingClear ? '' : null;
}

/** The page-only configuration key that marks the stored key as never verified. */
export const UNVERIFIED_KEY_MARK = 'tinfoil_key_unverified';

/**
 * The mark's value to write with a key save: true for a typed key whose check did not pass, null
 * (removed) for a verified key or a cleared one, undefined (unchanged) when the stored key stays.
 */
export function unverifiedKeyMark(k: KeyEntry): true | null | undefined {
  if (k.newKey.trim()) return k.verifyStatus === 'verified' ? null : true;
  return k.pendingClear ? null : undefined;
}

/** The entry still holds the key a check was started for (`typed`, or the stored key when blank). */
function stillChecking(k: KeyEntry, typed: string): boolean {
  return k.verifyStatus === 'verifying' && k.newKey.trim() === typed && (typed !== '' || !k.pendingClear);
}

export type KeyEntryUpdate = (update: (k: KeyEntry) => KeyEntry) => void;

export interface ProviderKeyEntryProps {
  provider: Provider;
  entry: KeyEntry;
  update: KeyEntryUpdate;
  /** A key of the user's own is stored. */
  onFile: boolean;
  /** The stored key's masked form from the settings record. */
  masked: string | null | undefined;
  saving: boolean;
  /** The error of a check asked for with a blank field and no key on file. */
  blankKeyError: string;
  /** Shown between the sign-up link and the key. */
  note?: ComponentChildren;
  /** The stored key was kept without a check that passed: it is not shown as verified. */
  storedUnverified?: boolean;
  /** A check of the stored key passed. */
  onStoredKeyVerified?: () => void;
}

export function ProviderKeyEntry({
  provider,
  entry,
  update,
  onFile,
  masked,
  saving,
  blankKeyError,
  note,
  storedUnverified = false,
  onStoredKeyVerified,
}: ProviderKeyEntryProps) {
  const verifying = entry.verifyStatus === 'verifying';
  // While the key is checked the button keeps the focus (a disabled one would hand it away and a
  // screen reader would read it "grayed"): it says it is busy and a press does nothing.
  const untouched = storedKeyUntouched(onFile, entry);

  const verify = async () => {
    const typed = entry.newKey.trim();
    if (typed === '' && !onFile) {
      update((k) => ({ ...k, verifyStatus: 'failed', verifyError: blankKeyError }));
      return;
    }
    update((k) => ({ ...k, verifyStatus: 'verifying', verifyError: null }));
    try {
      // Without a key the backend checks the stored one.
      await invoke(provider.verifyCommand, typed ? { key: typed } : {});
      // A reply for a key the entry no longer holds (cleared, or the choice changed) is dropped.
      update((k) => (stillChecking(k, typed) ? { ...k, verifyStatus: 'verified' } : k));
      // The stored key passed, whatever the entry holds now.
      if (typed === '') onStoredKeyVerified?.();
    } catch (e) {
      // A refusal may quote the key it was given: the shown text never holds it.
      update((k) => (stillChecking(k, typed) ? { ...k, verifyStatus: 'failed', verifyError: redactKeys(errorText(e), [typed]) } : k));
    }
  };

  return (
    <>
      <p class="tee-provider-tagline">{provider.tagline}</p>
      <a class="tee-signup-link" href={provider.signupUrl} onClick={openExternalHandler(provider.signupUrl)}>
        Get a key at {provider.signupUrl.replace(/^https?:\/\//, '')}
        <span aria-hidden="true"> ↗</span>
      </a>
      {note}
      {untouched ? (
        <div class="row gap">
          <code class="masked-key">{masked || MASK_PLACEHOLDER}</code>
          <button
            class="btn-secondary"
            disabled={saving}
            onClick={() => update((k) => ({ ...k, pendingClear: true, verifyStatus: 'idle', verifyError: null }))}
          >
            Clear
          </button>
        </div>
      ) : (
        <div class="row gap">
          <input
            type="password"
            autocomplete="off"
            spellcheck={false}
            aria-label="API key"
            placeholder={provider.keyPlaceholder}
            disabled={verifying}
            value={entry.newKey}
            onInput={(e) => {
              const v = e.currentTarget.value;
              update((k) => ({ ...k, newKey: v, pendingClear: v.trim() ? false : k.pendingClear, verifyStatus: 'idle', verifyError: null }));
            }}
          />
          {onFile && entry.pendingClear && entry.newKey === '' && (
            <button class="btn-secondary" disabled={saving} onClick={() => update((k) => ({ ...k, pendingClear: false }))}>
              Undo
            </button>
          )}
        </div>
      )}
      <div class="row gap">
        <button
          class="btn-primary"
          disabled={!verifying && entry.newKey.trim() === '' && (!onFile || entry.pendingClear)}
          aria-disabled={verifying ? 'true' : undefined}
          aria-busy={verifying ? 'true' : undefined}
          onClick={() => {
            if (!verifying) void verify();
          }}
        >
          {verifying ? 'Checking…' : entry.verifyStatus === 'verified' ? 'Reverify' : 'Connect & verify'}
        </button>
        {!verifying && (entry.verifyStatus === 'verified' || (untouched && !storedUnverified)) && (
          <span class="verified-tick" role="status">
            <span aria-hidden="true">✓ </span>verified
          </span>
        )}
        {!verifying && untouched && storedUnverified && entry.verifyStatus !== 'verified' && (
          <span class="verify-status unverified-key" role="status">
            Stored, not verified yet
          </span>
        )}
      </div>
      {entry.verifyStatus === 'failed' && entry.verifyError && <ErrorBlock text={entry.verifyError} />}
    </>
  );
}
