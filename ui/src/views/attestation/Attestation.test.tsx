import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { rejectedCheckRecord, type AttestationResult, type EnclaveAttestation } from '../../model/attestation';
import { renderApp, cleanupApp } from '../../testing/renderApp';
import { installFakeBackend, uninstallFakeBackend, flush, type FakeBackend } from '../../testing/fakeBackend';
import { AttestationBadge, AttestationDialog, AttestationPanel } from './Attestation';

const TDX = 'https://predicates.example/tdx-guest/v2';
const UNREAD =
  'your settings in "/home/ada/.quillmere/config.json" are not JSON (expected value at line 1 column 1); they are kept as they are and no change is saved over them: mend the file, or move it away to start from the defaults';
const SNP = 'https://predicates.example/sev-snp-guest/v2';

function enclave(host: string, fields: Partial<EnclaveAttestation> = {}): EnclaveAttestation {
  return {
    host,
    predicate: TDX,
    live_measurement: 'aa'.repeat(48),
    live_measurement2: 'bb'.repeat(48),
    published_measurement: 'aa'.repeat(48),
    published_measurement2: 'bb'.repeat(48),
    tls_key_fp: 'cc'.repeat(32),
    hpke_key: 'dd'.repeat(32),
    raw_quote_b64gz: 'H4sIAAAAAAAA/w==',
    raw_quote_hex: '00'.repeat(632),
    live_url: `https://${host}/.well-known/attestation`,
    release_url: 'https://releases.example/r/v1',
    match: true,
    error: null,
    ...fields,
  };
}

function passing(fields: Partial<AttestationResult> = {}): AttestationResult {
  return {
    provider: 'tinfoil',
    model: 'gpt-oss-120b',
    ok: true,
    ts: 1767261600,
    transient: false,
    constituents: [],
    router: null,
    enclaves: [enclave('gpt.example')],
    ...fields,
  };
}

const text = (id: string) => screen.getByTestId(id).textContent;
const q = (sel: string) => document.querySelector<HTMLElement>(sel);

let fake: FakeBackend | null = null;
afterEach(() => {
  cleanup();
  if (fake) uninstallFakeBackend();
  fake = null;
  vi.restoreAllMocks();
});

describe('badge', () => {
  it.each<[string, AttestationResult | null, boolean, string, string, string]>([
    ['no result yet', null, false, '⏳', 'att-checking', 'Verifying attestations…'],
    ['a check in flight', passing(), true, '⏳', 'att-checking', 'Verifying attestations…'],
    ['a pass', passing(), false, '🔒', 'att-ok', 'Attestations verified — click for details'],
    ['a transient failure', passing({ ok: false, transient: true }), false, '⏳', 'att-checking', 'Verifying attestations… (temporary hiccup, retrying)'],
    ['a failure', passing({ ok: false, error: 'boom' }), false, '🔓', 'att-fail', 'Attestation failed — click for details: boom'],
    ['a failure without text', passing({ ok: false, error: null }), false, '🔓', 'att-fail', 'Attestation failed — click for details: unknown'],
    ['no check made', rejectedCheckRecord(new Error(UNREAD)), false, '🔓', 'att-fail', `Attestations not checked — click for details: ${UNREAD}`],
  ])('%s', (_name, attestation, checking, icon, cls, tip) => {
    const onClick = vi.fn();
    render(<AttestationBadge attestation={attestation} checking={checking} onClick={onClick} />);
    const b = screen.getByRole('button');
    expect([b.className, q('.att-icon')!.textContent, q('.att-text')!.textContent, b.title, b.getAttribute('aria-label')]).toEqual([
      `att-indicator ${cls}`,
      icon,
      'Attestations',
      tip,
      tip,
    ]);
    fireEvent.click(b);
    expect(onClick).toHaveBeenCalledOnce();
  });
});

describe('panel', () => {
  it('shows the status line with the check time, and nothing of a time stamp of 0', () => {
    const { rerender } = render(<AttestationPanel status={passing()} checking={false} />);
    expect(text('attestation-verified')).toMatch(/^✓ tinfoil\.sh attestation verified via SDK at \S/);
    expect(screen.queryByTestId('attestation-recheck')).toBeNull();
    rerender(<AttestationPanel status={passing({ ts: 0 })} checking={false} />);
    expect(text('attestation-verified')).toBe('✓ tinfoil.sh attestation verified via SDK');
  });

  it('keeps the evidence laid out but hidden during a recheck, with Recheck disabled', () => {
    const onRecheck = vi.fn();
    const { rerender } = render(<AttestationPanel status={passing()} checking={true} onRecheck={onRecheck} />);
    expect(text('attestation-checking')).toBe('⏳ Checking…');
    expect((screen.getByTestId('attestation-recheck') as HTMLButtonElement).disabled).toBe(true);
    expect(q('.attestation-busy-hidden [data-testid="enclave-health"]')).not.toBeNull();
    rerender(<AttestationPanel status={passing()} checking={false} onRecheck={onRecheck} />);
    expect(q('.attestation-busy-hidden')).toBeNull();
    fireEvent.click(screen.getByTestId('attestation-recheck'));
    expect(onRecheck).toHaveBeenCalledOnce();
    rerender(<AttestationPanel status={null} checking={false} onRecheck={onRecheck} />);
    expect(q('.attestation-panel')).toBeNull();
  });

  it('sums up constituents that passed, failed and are re-checking, with roles before the model', () => {
    const status = passing({
      ok: false,
      error: 'one mismatch',
      constituents: [
        { model: 'gpt-oss-120b', ok: true, roles: ['extract', 'entities'], enclaves: [enclave('a.example')] },
        { model: 'gemma4-31b', ok: false, failure_class: 'attestation_mismatch', enclaves: [] },
        { model: 'glm-5-2', ok: false, transient: true, failure_class: 'enclave_down', enclaves: [] },
      ],
    });
    render(<AttestationPanel status={status} checking={false} />);
    expect(text('enclave-health-summary')).toBe('1/3 models up');
    expect(['gpt-oss-120b', 'gemma4-31b', 'glm-5-2'].map((m) => text(`health-row-${m}`))).toEqual([
      '✓ extract/entities (gpt-oss-120b TEE) — up',
      '✗ gemma4-31b TEE — measurement mismatch',
      '⏳ glm-5.2 TEE — re-checking…',
    ]);
    expect(text('attestation-failed')).toBe('✗ tinfoil.sh attestation failed');
    expect(text('error-summary')).toBe('one mismatch');
  });

  it("shows the backend's failure record as router down with the traceback collapsible", () => {
    const status: AttestationResult = {
      provider: 'tinfoil',
      model: 'gpt-oss-120b',
      ok: false,
      fingerprint: null,
      error: 'python exit: RuntimeError: boom',
      ts: 0,
      transient: false,
      traceback: 'Traceback (most recent call last):\nRuntimeError: boom',
      constituents: [],
      router: null,
      enclaves: [],
      failure_class: 'router_down',
    };
    render(<AttestationPanel status={status} checking={false} />);
    expect(text('enclave-health-summary')).toBe('Router unreachable — all models down');
    expect(q('[data-testid="enclave-health-summary"]')!.className).toContain('att-state-fail');
    expect(text('health-row-gpt-oss-120b')).toBe('✗ gpt-oss-120b TEE — router down');
    expect(text('error-summary')).toBe('python exit: RuntimeError: boom');
    expect(q('[data-testid="error-trace"] pre')!.textContent).toBe('Traceback (most recent call last):\nRuntimeError: boom');
    expect(q('[data-testid^="row-"]')).toBeNull();
  });

  // No check was made (the settings cannot be read, the checker cannot start): that is what the
  // panel says, with the cause, and no model is said to be down.
  it.each([UNREAD, 'spawn python: No such file'])('a rejected check says no check was made, and why: %s', (why) => {
    render(<AttestationPanel status={rejectedCheckRecord(new Error(why))} checking={false} />);
    expect(text('attestation-not-checked')).toBe('✗ Attestations could not be checked');
    expect(screen.queryByTestId('attestation-failed')).toBeNull();
    expect(screen.queryByTestId('enclave-health')).toBeNull();
    expect(text('error-summary')).toBe(why);
    expect(screen.queryByTestId('error-trace')).toBeNull();
  });

  it('a transient failure shows the hiccup note instead of an error', () => {
    render(<AttestationPanel status={passing({ ok: false, transient: true, error: 'enclave unreachable' })} checking={false} />);
    expect(text('attestation-transient')).toBe('⏳ tinfoil.sh attestation re-checking… (temporary hiccup)');
    expect(screen.getByText(/^Temporary verification hiccup — retrying automatically\./)).toBeTruthy();
    expect(screen.queryByTestId('error-summary')).toBeNull();
  });

  it('a transient failure whose retries are used up shows its error', () => {
    render(<AttestationPanel status={passing({ ok: false, transient: true, error: 'enclave unreachable' })} checking={false} retrying={false} />);
    expect(text('attestation-failed')).toBe('✗ tinfoil.sh attestation failed');
    expect(text('error-summary')).toBe('enclave unreachable');
    expect(screen.queryByText(/retrying automatically/)).toBeNull();
  });

  it.each([
    ['a list of no records', [null, 'x', 3]],
    ['an empty list (the top level counts as the one model)', []],
  ])('%s is not read as the router being down', (_name, constituents) => {
    render(<AttestationPanel status={passing({ ok: false, failure_class: 'router_down', constituents: constituents as never })} checking={false} />);
    expect(text('enclave-health-summary')).toBe(constituents.length > 0 ? '0/0 models up' : 'Router unreachable — all models down');
  });
});

describe('enclave rows', () => {
  it('lists the router, then every enclave of every constituent, with their evidence', () => {
    const status = passing({
      router: enclave('router.example'),
      constituents: [
        { model: 'gpt-oss-120b', ok: true, enclaves: [enclave('a.example'), enclave('b.example')] },
        { model: 'gemma4-31b', ok: false, enclaves: [enclave('c.example', { predicate: SNP, live_measurement2: null, published_measurement2: null, match: false, error: 'measurement mismatch' })] },
      ],
    });
    render(<AttestationPanel status={status} checking={false} />);
    const chain = screen.getByTestId('chain-gpt-oss-120b');
    expect([...chain.querySelectorAll('.enclave-row > b:first-child')].map((b) => b.textContent)).toEqual([
      'Router (TDX)',
      'gpt-oss-120b TEE (TDX)',
      'gpt-oss-120b TEE (TDX)',
      'gemma4-31b TEE (SEV SNP)',
    ]);
    expect(text('row-a.example-live')).toBe(`Live Measurement (RTMR1): ${'aa'.repeat(48)} (details)`);
    expect(text('row-a.example-published2')).toBe(`Published Measurement (RTMR2): ${'bb'.repeat(48)}`);
    expect(text('row-a.example-live-url')).toBe('URL: https://a.example/.well-known/attestation');
    expect(text('row-a.example-match')).toBe('✓ Measurements match');
    expect(text('row-c.example-live')).toBe(`Live Measurement: ${'aa'.repeat(48)} (details)`);
    expect(screen.queryByTestId('row-c.example-live2')).toBeNull();
    expect(text('row-c.example-match')).toBe("✗ Measurements don't match (measurement mismatch)");
    expect(screen.getByTestId('row-a.example-live-copy')).toBeTruthy();
  });

  it('shows absent values as "—", skips absent addresses and the details link, and shows both RTMR2 lines for one register', () => {
    const e: EnclaveAttestation = { host: 'x.example', predicate: TDX, published_measurement2: 'ee'.repeat(48) };
    render(<AttestationPanel status={passing({ enclaves: [e] })} checking={false} />);
    expect(text('row-x.example-live')).toBe('Live Measurement (RTMR1): —');
    expect(text('row-x.example-live2')).toBe('Live Measurement (RTMR2): —');
    expect(screen.queryByTestId('row-x.example-live-copy')).toBeNull();
    expect(screen.queryByTestId('row-x.example-details')).toBeNull();
    expect(screen.queryByTestId('row-x.example-live-url')).toBeNull();
    expect(text('row-x.example-match')).toBe("✗ Measurements don't match");
  });

  it('opens an https address through the opener and shows any other address as text only', async () => {
    fake = installFakeBackend();
    const e = enclave('a.example', { live_url: 'https://a.example/att', release_url: 'file:///etc/passwd' });
    render(<AttestationPanel status={passing({ enclaves: [e] })} checking={false} />);
    fireEvent.click(screen.getByText('https://a.example/att'));
    await act(() => flush());
    expect(fake.openedUrls).toEqual(['https://a.example/att']);
    const release = screen.getByTestId('row-a.example-release-url');
    expect([release.textContent, release.querySelector('a')]).toEqual(['URL: file:///etc/passwd', null]);
  });
});

describe('quote details', () => {
  function openDetails(e: EnclaveAttestation) {
    render(<AttestationDialog attestation={passing({ enclaves: [e] })} checking={false} onRecheck={() => {}} onClose={vi.fn()} />);
    fireEvent.click(screen.getByTestId(`row-${e.host}-details`));
    return screen.getByTestId(`details-modal-${e.host}`);
  }

  it('TDX: four coloured fields, both registers, and the script that reads them', () => {
    const modal = openDetails(enclave('gpt.example'));
    expect(modal.closest('.modal-backdrop')!.className).toBe('modal-backdrop stacked');
    expect([...modal.querySelectorAll('[data-testid^="details-highlight-"]')].map((s) => [s.getAttribute('data-testid'), s.textContent!.length])).toEqual([
      ['details-highlight-measurement', 96],
      ['details-highlight-measurement2', 96],
      ['details-highlight-tls_key_fp', 64],
      ['details-highlight-hpke_key', 64],
    ]);
    expect(text('details-hex')).toBe('00'.repeat(632));
    expect(text('details-field-measurement')).toBe(`Measurement RTMR1 (TDX): ${'aa'.repeat(48)}`);
    expect(text('details-field-measurement2')).toBe(`Measurement RTMR2 (TDX): ${'bb'.repeat(48)}`);
    expect(text('details-field-tls-fp')).toBe(`TLS pubkey fingerprint: ${'cc'.repeat(32)}`);
    expect(screen.getByText('TDX QuoteV4 layout')).toBeTruthy();
    expect(text('details-script')).toMatch(/^python3 <<'PY'\n[\s\S]*https:\/\/gpt\.example\/\.well-known\/tinfoil-attestation[\s\S]*\nPY$/);
  });

  it('SEV-SNP: the fields in text order TLS fingerprint, HPKE key, measurement', () => {
    openDetails(enclave('snp.example', { predicate: SNP, live_measurement2: null, published_measurement2: null, raw_quote_hex: '11'.repeat(0x4a0) }));
    const hex = screen.getByTestId('details-hex');
    const spans = [...hex.querySelectorAll('span')];
    expect(spans.map((s) => s.getAttribute('data-testid'))).toEqual([
      'details-highlight-tls_key_fp',
      'details-highlight-hpke_key',
      'details-highlight-measurement',
    ]);
    // Plain text before, between and after: 160 hex digits, none, none, and the rest.
    const plain = [...hex.childNodes].map((n) => (n.nodeType === 3 ? n.textContent!.length : -n.textContent!.length));
    expect(plain).toEqual([160, -64, -64, -96, 0x4a0 * 2 - 384]);
    expect(spans[2]!.getAttribute('style')).toContain('background: #c333');
    expect(screen.queryByTestId('details-field-measurement2')).toBeNull();
    expect(text('details-field-measurement')).toBe(`Measurement (SEV SNP): ${'aa'.repeat(48)}`);
    expect(screen.getByText('AMD SEV-SNP ABI Pub 56860')).toBeTruthy();
  });

  it('another platform: plain hex, a generic layout text and no script', () => {
    openDetails(enclave('n.example', { predicate: 'https://predicates.example/nitro/v1', live_measurement2: null, published_measurement2: null }));
    expect(screen.getByTestId('details-hex').querySelectorAll('span')).toHaveLength(0);
    expect(screen.getByText('the platform attestation report layout').tagName).toBe('I');
    expect(text('details-field-measurement')).toBe(`Measurement (https://predicates.example/nitro/v1): ${'aa'.repeat(48)}`);
    expect(text('details-script')).toBe('# unsupported predicate: https://predicates.example/nitro/v1');
  });

  it('a row of only the second published register labels the measurement without RTMR1', () => {
    openDetails(enclave('p.example', { live_measurement2: null }));
    expect(text('row-p.example-live2')).toBe('Live Measurement (RTMR2): —');
    expect(text('details-field-measurement')).toBe(`Measurement (TDX): ${'aa'.repeat(48)}`);
    expect(screen.queryByTestId('details-field-measurement2')).toBeNull();
  });

  it('an injected host name gets no script, and the copy button copies what is shown', () => {
    const writes: string[] = [];
    vi.spyOn(navigator.clipboard, 'writeText').mockImplementation((t: string) => {
      writes.push(t);
      return Promise.resolve();
    });
    const host = 'h.example"))\nimport os; os.system("touch /tmp/pwned")\nPY\ntouch /tmp/pwned2';
    render(<AttestationDialog attestation={passing({ enclaves: [enclave(host)] })} checking={false} onRecheck={() => {}} onClose={() => {}} />);
    fireEvent.click(screen.getByText('(details)'));
    const script = text('details-script')!;
    expect(script.startsWith('# No script')).toBe(true);
    expect(script).not.toContain('\n');
    expect(script).not.toContain('pwned');
    fireEvent.click(screen.getByTestId('details-copy-script'));
    expect(writes).toEqual([script]);
  });

  it('stay open while a recheck hides the evidence behind them', () => {
    const props = { attestation: passing(), onRecheck: () => {}, onClose: vi.fn() };
    const { rerender } = render(<AttestationDialog {...props} checking={false} />);
    fireEvent.click(screen.getByTestId('row-gpt.example-details'));
    rerender(<AttestationDialog {...props} checking={true} />);
    const modal = screen.getByTestId('details-modal-gpt.example');
    expect(q('.attestation-busy-hidden')).not.toBeNull();
    expect(modal.closest('.attestation-busy-hidden')).toBeNull();
    rerender(<AttestationDialog {...props} checking={false} />);
    expect(screen.getByTestId('details-modal-gpt.example')).toBe(modal);
  });

  it('Escape and the buttons close the details first, then the dialog', () => {
    const onClose = vi.fn();
    render(<AttestationDialog attestation={passing()} checking={false} onRecheck={() => {}} onClose={onClose} />);
    fireEvent.click(screen.getByTestId('row-gpt.example-details'));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByTestId('details-modal-gpt.example')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId('row-gpt.example-details'));
    fireEvent.click(screen.getByTestId('details-modal-gpt.example')); // a click inside keeps it
    expect(screen.getByTestId('details-modal-gpt.example')).toBeTruthy();
    fireEvent.click(screen.getByTestId('details-modal-gpt.example').parentElement!); // the backdrop
    expect(screen.queryByTestId('details-modal-gpt.example')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledOnce();
  });
});

describe('in the main screen', () => {
  afterEach(() => cleanupApp());

  it('shows the badge in Private Cloud, opens the dialog on a click and rechecks from it', async () => {
    fake = installFakeBackend({ get_config: () => ({ mode: 'tee' }), verify_attestation: () => passing() });
    await renderApp();
    fake = null; // cleanupApp removes it
    const badge = q('.att-indicator')!;
    expect(badge.className).toBe('att-indicator att-ok');
    fireEvent.click(badge);
    expect(screen.getByRole('dialog', { name: 'Attestations' })).toBeTruthy();
    expect(text('attestation-verified')).toMatch(/^✓ tinfoil\.sh attestation verified via SDK/);
    fireEvent.click(screen.getByTestId('attestation-recheck'));
    await act(() => flush(20));
    expect(text('attestation-verified')).toMatch(/^✓/);
    fireEvent.click(screen.getByText('✕'));
    expect(screen.queryByRole('dialog', { name: 'Attestations' })).toBeNull();
  });

  it('after the last automatic retry of a transient failure, shows the error', async () => {
    vi.useFakeTimers();
    try {
      const f = installFakeBackend({
        get_config: () => ({ mode: 'tee' }),
        verify_attestation: () => passing({ ok: false, transient: true, error: 'timed out after 30s' }),
      });
      await renderApp();
      fireEvent.click(q('.att-indicator')!);
      for (const ms of [1500, 3000, 4500]) {
        expect(screen.getByText(/retrying automatically/)).toBeTruthy();
        await act(async () => {
          vi.advanceTimersByTime(ms);
          await flush(20);
        });
      }
      expect(f.callsOf('verify_attestation')).toHaveLength(4);
      expect(screen.queryByText(/retrying automatically/)).toBeNull();
      expect(text('error-summary')).toBe('timed out after 30s');
      expect(q('.att-indicator')!.className).toBe('att-indicator att-fail');
      await act(async () => {
        vi.advanceTimersByTime(60_000);
        await flush(20);
      });
      expect(f.callsOf('verify_attestation')).toHaveLength(4);
    } finally {
      vi.useRealTimers();
    }
  });

  it('in Local mode the badge shows only while the last result failed', async () => {
    const f = installFakeBackend({ verify_attestation: () => passing() });
    await renderApp();
    expect(q('.att-indicator')).toBeNull();
    act(() => f.emit('attestation-updated', passing({ ok: false, error: 'mismatch' })));
    expect(q('.att-indicator')!.className).toBe('att-indicator att-fail');
    // A pass followed by a failure opened the dialog by itself.
    expect(screen.getByRole('dialog', { name: 'Attestations' })).toBeTruthy();
  });
});
