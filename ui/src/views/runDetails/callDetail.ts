// One call's whole record for run details (its detail grid, its captured prompt), read with
// `read_run_call_detail` while it is shown and again when the statistics' marker changes.

import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../../ipc';
import { errorText } from '../../model/errorWords';
import { type LlmCall } from './callStats';

export interface CallDetail {
  call: LlmCall | null;
  error: string | null;
}

export function useCallDetail(runId: string, callId: string | null, marker: string | null): CallDetail {
  const [detail, setDetail] = useState<CallDetail>({ call: null, error: null });
  useEffect(() => {
    if (callId === null) return;
    let live = true;
    invoke<LlmCall | null>('read_run_call_detail', { runId, callId }).then(
      (call) => {
        if (!live) return;
        setDetail(call && typeof call === 'object' ? { call, error: null } : { call: null, error: 'the call is no longer in the statistics' });
      },
      (e: unknown) => {
        if (live) setDetail((d) => ({ call: d.call, error: errorText(e) }));
      },
    );
    return () => {
      live = false;
    };
  }, [runId, callId, marker]);
  return detail;
}
