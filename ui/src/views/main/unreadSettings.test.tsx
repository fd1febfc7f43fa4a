// Settings (config.json) that could not be read: the page says what it does not know as not known,
// never as the defaults, and an export is refused before it offers a folder or asks anything.

import { screen } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBackend, run } from '../../testing/fakeBackend';
import { cleanupApp, renderApp, settle } from '../../testing/renderApp';

const WHY = 'your settings in "/home/u/.quillmere/config.json" could not be read: it is not JSON (line 3)';

afterEach(cleanupApp);

function unreadSettings(extra: Record<string, () => unknown> = {}) {
  return installFakeBackend({
    get_settings: () => ({ tinfoil_key_set: true }),
    get_config: () => {
      throw new Error(WHY);
    },
    local_model_status: () => ({ downloaded: true, os_supported: true }),
    ...extra,
  });
}

describe('settings that could not be read', () => {
  it('leave the staged files and the run mode unknown behind the notice, not empty or Local', async () => {
    unreadSettings();
    await renderApp();
    expect(screen.getByRole('alertdialog', { name: 'Settings could not be read' })).toBeTruthy();
    const staging = document.querySelector('.empty.drop-hint')!;
    expect(staging.textContent).toBe('Your staged files are not known: the settings could not be read.');
    const tabs = screen.getAllByRole('tab', { hidden: true });
    expect(tabs.map((t) => [t.textContent, t.getAttribute('aria-selected'), t.getAttribute('title')])).toEqual([
      ['Local', 'false', 'Not known: the settings could not be read.'],
      ['Private Cloud', 'false', 'Not known: the settings could not be read.'],
    ]);
    expect(document.querySelector('.trust-text')!.textContent).toBe('The run mode is not known: the settings could not be read.');
  });

  it('refuse an export before it offers the default folder or asks to replace a copy', async () => {
    const done = run({ status: 'completed' });
    const fake = unreadSettings({
      list_runs: () => [done],
      export_default_dir: () => '/home/u/Documents/Quillmere',
      export_target_path: () => ['/home/u/Documents/Quillmere/x', true],
    });
    const ctl = await renderApp();
    await settle(() => ctl.selectRunRow(done, { shift: false, toggle: false }));
    await settle(() => fake.emit('menu-export-selected', null));
    expect(screen.queryByRole('dialog', { name: 'Privacy Level' })).toBeNull();
    expect(fake.callsOf('export_default_dir')).toEqual([]);
    expect(fake.callsOf('export_target_path')).toEqual([]);
    expect(ctl.state.notices.map(({ title, text }) => ({ title, text })).at(-1)).toEqual({
      title: 'Export failed',
      text: `The settings could not be read (${WHY}), so the export folder and the vault folder are not known: nothing was exported.`,
    });
  });
});
