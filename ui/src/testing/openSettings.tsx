// The Settings dialog drawn alone against the installed fake backend, for a returning user with
// Local set up and no service key, its start settled.

import { act, render } from '@testing-library/preact';
import { SettingsDialog } from '../views/settings/SettingsDialog';
import { configHandlers, flush, installFakeBackend, type FakeBackend } from './fakeBackend';

export async function openSettings(): Promise<FakeBackend> {
  const fake = installFakeBackend({
    ...configHandlers({ subject: 'Ann', local_setup_mode: 'verified' }),
    get_settings: () => ({ tinfoil_key_set: false, tinfoil_key_masked: null, bundled_key_set: false }),
    app_version: () => '1.2.3',
    get_llm_cache_stats: () => ({ entries: 0, bytes: 0 }),
  });
  render(<SettingsDialog onClose={() => {}} onChanged={() => {}} />);
  await act(() => flush(40));
  return fake;
}
