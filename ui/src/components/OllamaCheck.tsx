// The Ollama environment check as the wizard and Settings show it: the check button, the check's
// error, and the command that would fix the environment with its Copy button.

import { Said } from './announce';
import { shownError, type LocalModelController, type LocalModelState } from '../state/localModelController';

export function OllamaCheck({ ctl, state }: { ctl: LocalModelController; state: LocalModelState }) {
  const verifying = state.verifyStatus === 'verifying';
  return (
    <>
      <div class="row gap">
        <button class="btn-secondary" disabled={verifying} onClick={() => void ctl.verify()}>
          {verifying ? 'Checking…' : state.verifyStatus === 'done' ? 'Verified ✓ — re-check' : 'Check Ollama'}
        </button>
      </div>
      {state.verifyStatus === 'failed' && state.verifyError && <Said class="verify-status verify-failed">{shownError(state.verifyError)}</Said>}
      {state.fixCmd && (
        <div class="row gap">
          <pre class="install-script">{state.fixCmd}</pre>
          <button class="btn-secondary" onClick={() => void ctl.copyFixCmd()}>
            {state.cmdCopied ? 'Copied ✓' : 'Copy'}
          </button>
        </div>
      )}
    </>
  );
}
