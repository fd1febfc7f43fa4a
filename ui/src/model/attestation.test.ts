import { describe, expect, it } from 'vitest';
import {
  constituentsOf,
  failureClassLabel,
  hexPieces,
  isHostWithPort,
  nextRetry,
  opensDialog,
  platformOf,
  quoteCheckScript,
  quoteFieldRanges,
  rejectedCheckRecord,
  SCRIPT_BAD_HOST,
  type AttestationResult,
} from './attestation';

const TDX = 'https://predicates.example/tdx-guest/v2';
const SNP = 'https://predicates.example/sev-snp-guest/v2';

const result = (fields: Partial<AttestationResult>): AttestationResult => ({ ok: false, ...fields });

describe('automatic retries', () => {
  it('retries the first three transient results in a row at 1.5 s, 3 s and 4.5 s, then stops', () => {
    const transient = result({ transient: true });
    const delays: (number | null)[] = [];
    let count = 0;
    for (let i = 0; i < 5; i++) {
      const next = nextRetry(transient, count);
      delays.push(next.delayMs);
      count = next.count;
    }
    expect(delays).toEqual([1500, 3000, 4500, null, null]);
    expect(count).toBe(3);
  });

  it.each<[string, AttestationResult]>([
    ['a passing result', result({ ok: true, transient: true })],
    ['a failure that is not transient', result({ transient: false })],
    ['a failure without the transient flag', result({})],
  ])('%s resets the count and schedules nothing', (_name, r) => {
    expect(nextRetry(r, 3)).toEqual({ count: 0, delayMs: null });
  });
});

describe('the dialog opens by itself', () => {
  it.each<[string, boolean | null, boolean, boolean]>([
    ['never on the first result', null, false, false],
    ['when a passing run ends', true, false, true],
    ['not on a second failure', false, false, false],
    ['not on a pass', true, true, false],
  ])('%s', (_name, lastOk, ok, opens) => {
    expect(opensDialog(lastOk, result({ ok }))).toBe(opens);
  });
});

describe('records', () => {
  it('a rejected check becomes a record of no check made, not passed and not transient', () => {
    expect(rejectedCheckRecord(new Error('spawn python: No such file'))).toEqual({
      provider: '',
      model: '',
      ok: false,
      fingerprint: null,
      error: 'spawn python: No such file',
      ts: 0,
      not_checked: true,
    });
    expect(rejectedCheckRecord('plain text').error).toBe('plain text');
  });

  it('a result without constituents stands for itself', () => {
    const r = result({ model: 'm', failure_class: 'router_down', constituents: [], enclaves: [{ host: 'h' }] });
    expect(constituentsOf(r)).toEqual([
      { model: 'm', ok: false, transient: undefined, failure_class: 'router_down', roles: [], deployment_tag: undefined, model_repo: undefined, enclaves: [{ host: 'h' }] },
    ]);
    const listed = result({ constituents: [{ model: 'a', ok: true }] });
    expect(constituentsOf(listed)).toEqual([{ model: 'a', ok: true }]);
  });

  it.each([
    ['enclave_down', 'enclave down'],
    ['attestation_mismatch', 'measurement mismatch'],
    ['router_down', 'router down'],
    ['auth', 'invalid key'],
    ['toString', 'down'],
    [null, 'down'],
  ])('failure class %s reads "%s"', (cls, label) => {
    expect(failureClassLabel(cls)).toBe(label);
  });

  it.each<[unknown, string]>([
    [TDX, 'TDX'],
    [SNP, 'SEV SNP'],
    ['tdx-guest and sev-snp-guest', 'TDX'],
    ['https://predicates.example/nitro/v1', 'https://predicates.example/nitro/v1'],
    [null, ''],
    [undefined, ''],
  ])('platform of %s is "%s"', (predicate, platform) => {
    expect(platformOf(predicate)).toBe(platform);
  });
});

describe('quote ranges', () => {
  it('TDX: RTMR1, RTMR2, TLS key fingerprint and HPKE key after the 48-byte header', () => {
    expect(quoteFieldRanges(TDX).map((r) => [r.kind, r.start, r.end])).toEqual([
      ['measurement', 424, 472],
      ['measurement2', 472, 520],
      ['tls_key_fp', 568, 600],
      ['hpke_key', 600, 632],
    ]);
  });

  it('SEV-SNP: three coloured ranges in text order TLS fingerprint, HPKE key, measurement', () => {
    const hex = 'ab'.repeat(0x4a0);
    const coloured = hexPieces(hex, quoteFieldRanges(SNP))
      .reduce<{ at: number; out: [string | null, number, number][] }>(
        (acc, p) => ({ at: acc.at + p.text.length, out: [...acc.out, [p.kind, acc.at, acc.at + p.text.length]] }),
        { at: 0, out: [] },
      )
      .out.filter(([kind]) => kind !== null);
    expect(coloured).toEqual([
      ['tls_key_fp', 160, 224],
      ['hpke_key', 224, 288],
      ['measurement', 288, 384],
    ]);
  });

  it('pieces cover the whole text once, also for a quote shorter than its ranges', () => {
    for (const hex of ['00'.repeat(700), '00'.repeat(500), '0f'.repeat(10)]) {
      expect(hexPieces(hex, quoteFieldRanges(TDX)).map((p) => p.text).join('')).toBe(hex);
    }
    expect(hexPieces('abcd', [])).toEqual([{ text: 'abcd', kind: null }]);
    expect(hexPieces('', quoteFieldRanges(TDX))).toEqual([]);
    expect(quoteFieldRanges('https://predicates.example/nitro/v1')).toEqual([]);
  });
});

describe('the paste-into-terminal script', () => {
  it('TDX: prints RTMR1, RTMR2 and the report data from the fetched quote, as a here-document', () => {
    expect(quoteCheckScript('gpt.inference.example', TDX)).toBe(
      [
        "python3 <<'PY'",
        'import json, base64, gzip, urllib.request',
        'doc = json.load(urllib.request.urlopen("https://gpt.inference.example/.well-known/tinfoil-attestation"))',
        'raw = gzip.decompress(base64.b64decode(doc["body"]))',
        'b = 48  # skip 48-byte TDX QuoteV4 header',
        'print("rtmr1     :", raw[b+376:b+424].hex())',
        'print("rtmr2     :", raw[b+424:b+472].hex())',
        'print("tls_key_fp:", raw[b+520:b+552].hex())',
        'print("hpke_key  :", raw[b+552:b+584].hex())',
        'PY',
      ].join('\n'),
    );
  });

  it('SEV-SNP: prints the measurement and the report data, with a port kept in the address', () => {
    expect(quoteCheckScript('snp.example:8443', SNP)).toBe(
      [
        "python3 <<'PY'",
        'import json, base64, gzip, urllib.request',
        'doc = json.load(urllib.request.urlopen("https://snp.example:8443/.well-known/tinfoil-attestation"))',
        'raw = gzip.decompress(base64.b64decode(doc["body"]))',
        'print("measurement:", raw[0x90:0x90+48].hex())',
        'print("tls_key_fp :", raw[0x50:0x50+32].hex())',
        'print("hpke_key   :", raw[0x70:0x70+32].hex())',
        'PY',
      ].join('\n'),
    );
  });

  it('selects the same bytes that the panel highlights', () => {
    const slices = (script: string) =>
      [...script.matchAll(/raw\[([^:]+):([^\]]+)\]/g)].map((m) =>
        [m[1]!, m[2]!].map((e) => Number(new Function('b', `return ${e};`)(48))),
      );
    expect(slices(quoteCheckScript('h.example', TDX))).toEqual(quoteFieldRanges(TDX).map((r) => [r.start, r.end]));
    const snp = quoteFieldRanges(SNP);
    expect(slices(quoteCheckScript('h.example', SNP))).toEqual(snp.map((r) => [r.start, r.end]));
  });

  it.each<[string, unknown, string]>([
    ['another platform', 'https://predicates.example/nitro/v1', '# unsupported predicate: https://predicates.example/nitro/v1'],
    ['no predicate', undefined, '# unsupported predicate: undefined'],
    ['a null predicate', null, '# unsupported predicate: undefined'],
  ])('%s gets one comment line and no script', (_name, predicate, want) => {
    expect(quoteCheckScript('h.example', predicate)).toBe(want);
  });

  it.each<[string, unknown]>([
    ['a command after a line break', 'h.example\nrm -rf ~'],
    ['a quote that ends the Python string', 'h.example"); import os; os.system("id'],
    ['a command substitution', '$(touch /tmp/pwned).example'],
    ['a back-quoted command', '`id`.example'],
    ['a blank and a second word', 'h.example evil'],
    ['a path', 'h.example/../x'],
    ['credentials', 'user@h.example'],
    ['a line that ends the here-document', 'h.example\nPY\ntouch /tmp/pwned\n'],
    ['a carriage return', 'h.example\r'],
    ['an empty host', ''],
    ['no host', undefined],
    ['a port out of range', 'h.example:70000'],
    ['a port of zero', 'h.example:0'],
    ['a label with a leading hyphen', '-oProxyCommand.example'],
  ])('refuses a host with %s, with a clear text and no script', (_name, host) => {
    for (const predicate of [TDX, SNP]) {
      const script = quoteCheckScript(host, predicate);
      expect(script).toBe(SCRIPT_BAD_HOST);
      expect(script.split('\n')).toHaveLength(1);
      expect(script.startsWith('#')).toBe(true);
    }
  });

  it('an unsupported predicate cannot start a line of its own or hide text', () => {
    const script = quoteCheckScript('h.example', 'x\nrm -rf ~\r\u0085\u2028;\u001b[2J\u202etxt.exe');
    expect(script).toBe('# unsupported predicate: xrm -rf ~;[2Jtxt.exe');
    expect(script.split(/[\n\r\u0085\u2028\u2029]/)).toHaveLength(1);
  });

  it.each<[string, boolean]>([
    ['router.inference.example', true],
    ['localhost:8080', true],
    ['10.0.0.1:443', true],
    ['A-1.example', true],
    [`${'a'.repeat(63)}.example`, true],
    [`${'a'.repeat(64)}.example`, false],
    [`${'a.'.repeat(127)}aa`, false],
    ['h.example.', false],
    ['h..example', false],
    ['[::1]:443', false],
    ['h.example:', false],
  ])('host %s is accepted: %s', (host, ok) => {
    expect(isHostWithPort(host)).toBe(ok);
  });
});
