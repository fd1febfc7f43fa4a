// The attestation records as the page reads them, and the pure rules of the attestation panel:
// failure labels, the quote's field layout per platform, the retry schedule and the shell text
// that repeats the extraction of a live measurement.
//
// Records come from the backend's check or its hourly event. Every field is read by key and may be
// absent or of another type; the readers below answer a safe value instead.

export interface EnclaveAttestation {
  host?: string | undefined;
  predicate?: string | null | undefined;
  live_measurement?: string | null | undefined;
  live_measurement2?: string | null | undefined;
  published_measurement?: string | null | undefined;
  published_measurement2?: string | null | undefined;
  tls_key_fp?: string | null | undefined;
  hpke_key?: string | null | undefined;
  raw_quote_b64gz?: string | null | undefined;
  raw_quote_hex?: string | null | undefined;
  release_repo?: string | null | undefined;
  release_tag?: string | null | undefined;
  live_url?: string | null | undefined;
  release_url?: string | null | undefined;
  match?: boolean | undefined;
  error?: string | null | undefined;
  [k: string]: unknown;
}

export interface ConstituentAttestation {
  provider?: string | undefined;
  model?: string | undefined;
  ok?: boolean | undefined;
  transient?: boolean | undefined;
  error?: string | null | undefined;
  failure_class?: string | null | undefined;
  roles?: string[] | undefined;
  deployment_tag?: string | null | undefined;
  model_repo?: string | null | undefined;
  enclaves?: EnclaveAttestation[] | undefined;
  [k: string]: unknown;
}

export interface AttestationResult extends ConstituentAttestation {
  ok: boolean;
  fingerprint?: string | null | undefined;
  ts?: number | undefined;
  traceback?: string | null | undefined;
  constituents?: ConstituentAttestation[] | undefined;
  router?: EnclaveAttestation | null | undefined;
  /** The page's own mark: no check was made (the call was refused, e.g. the settings cannot be read). */
  not_checked?: boolean | undefined;
}

/** A field's text, or "" when absent or not a text. */
export function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

/** The elements of a list field that are records; [] when absent or not a list. */
export function records<T extends object>(v: unknown): T[] {
  return Array.isArray(v) ? v.filter((x): x is T => typeof x === 'object' && x !== null && !Array.isArray(x)) : [];
}

/**
 * The record that stands for a check whose command call was rejected: nothing was checked (the
 * settings could not be read, the checker could not start), so no enclave is said to be down.
 */
export function rejectedCheckRecord(e: unknown): AttestationResult {
  const message = e instanceof Error ? e.message : String(e);
  return { provider: '', model: '', ok: false, fingerprint: null, error: message, ts: 0, not_checked: true };
}

// ---------------------------------------------------------------------------------------------
// Automatic retries and the dialog's own opening

export const RETRY_STEP_MS = 1500;
export const MAX_RETRIES = 3;

/**
 * What a new result means for the automatic retries: the retry count to keep and, when a retry
 * is due, its delay (1.5 s, 3 s, 4.5 s for the first three transient results in a row).
 */
export function nextRetry(result: AttestationResult, count: number): { count: number; delayMs: number | null } {
  if (result.ok === true || result.transient !== true) return { count: 0, delayMs: null };
  if (count >= MAX_RETRIES) return { count, delayMs: null };
  return { count: count + 1, delayMs: RETRY_STEP_MS * (count + 1) };
}

/** Whether a new result opens the dialog by itself: only when it ends a run of passing results. */
export function opensDialog(lastOk: boolean | null, result: AttestationResult): boolean {
  return lastOk === true && result.ok !== true;
}

// ---------------------------------------------------------------------------------------------
// Display rules

const FAILURE_CLASS_LABELS: Readonly<Record<string, string>> = {
  enclave_down: 'enclave down',
  attestation_mismatch: 'measurement mismatch',
  router_down: 'router down',
  auth: 'invalid key',
};

export function failureClassLabel(cls: unknown): string {
  return typeof cls === 'string' && Object.hasOwn(FAILURE_CLASS_LABELS, cls) ? FAILURE_CLASS_LABELS[cls]! : 'down';
}

/** The per-model results, or one made from the top level when the result lists none. */
export function constituentsOf(r: AttestationResult): ConstituentAttestation[] {
  const listed = records<ConstituentAttestation>(r.constituents);
  if (Array.isArray(r.constituents) && r.constituents.length > 0) return listed;
  return [
    {
      model: r.model,
      ok: r.ok,
      transient: r.transient,
      failure_class: r.failure_class,
      roles: Array.isArray(r.roles) ? r.roles : [],
      deployment_tag: r.deployment_tag,
      model_repo: r.model_repo,
      enclaves: Array.isArray(r.enclaves) ? r.enclaves : [],
    },
  ];
}

export type QuoteField = 'measurement' | 'measurement2' | 'tls_key_fp' | 'hpke_key';

/** Byte ranges of a quote's fields, start inclusive, end exclusive. */
export interface QuoteRange {
  kind: QuoteField;
  start: number;
  end: number;
}

export const quoteFieldColours: Readonly<Record<QuoteField, string>> = {
  measurement: '#c33',
  measurement2: '#93c',
  tls_key_fp: '#06c',
  hpke_key: '#0a7',
};

function isTdx(predicate: unknown): boolean {
  return typeof predicate === 'string' && predicate.includes('tdx-guest');
}

function isSevSnp(predicate: unknown): boolean {
  return typeof predicate === 'string' && predicate.includes('sev-snp-guest');
}

/** "TDX", "SEV SNP", else the predicate itself; "" when there is none. */
export function platformOf(predicate: unknown): string {
  if (isTdx(predicate)) return 'TDX';
  if (isSevSnp(predicate)) return 'SEV SNP';
  return text(predicate);
}

// A TDX quote (format version 4) has a 48-byte header; RTMR1 and RTMR2 sit at 376 and 424 of the
// body and the report data (TLS key fingerprint, then HPKE key) at 520. An SEV-SNP report holds
// its report data at 0x50 and the measurement at 0x90.
const TDX_HEADER = 48;

export function quoteFieldRanges(predicate: unknown): QuoteRange[] {
  if (isTdx(predicate)) {
    return [
      { kind: 'measurement', start: TDX_HEADER + 376, end: TDX_HEADER + 424 },
      { kind: 'measurement2', start: TDX_HEADER + 424, end: TDX_HEADER + 472 },
      { kind: 'tls_key_fp', start: TDX_HEADER + 520, end: TDX_HEADER + 552 },
      { kind: 'hpke_key', start: TDX_HEADER + 552, end: TDX_HEADER + 584 },
    ];
  }
  if (isSevSnp(predicate)) {
    return [
      { kind: 'measurement', start: 0x90, end: 0x90 + 48 },
      { kind: 'tls_key_fp', start: 0x50, end: 0x50 + 32 },
      { kind: 'hpke_key', start: 0x70, end: 0x70 + 32 },
    ];
  }
  return [];
}

export interface HexPiece {
  text: string;
  kind: QuoteField | null;
}

/** The hex text cut into plain pieces and field pieces (two hex digits per byte), in text order. */
export function hexPieces(hex: string, ranges: readonly QuoteRange[]): HexPiece[] {
  if (!hex) return [];
  if (ranges.length === 0) return [{ text: hex, kind: null }];
  const sorted = [...ranges].sort((a, b) => a.start - b.start);
  const out: HexPiece[] = [];
  let at = 0;
  for (const r of sorted) {
    const start = Math.min(Math.max(r.start * 2, at), hex.length);
    const end = Math.min(r.end * 2, hex.length);
    if (start > at) out.push({ text: hex.slice(at, start), kind: null });
    if (end > start) out.push({ text: hex.slice(start, end), kind: r.kind });
    at = Math.max(at, end);
  }
  if (at < hex.length) out.push({ text: hex.slice(at), kind: null });
  return out;
}

// ---------------------------------------------------------------------------------------------
// The paste-into-terminal script

// A DNS name (labels of letters, digits and inner hyphens) or a dotted IPv4 address, with an
// optional port. Nothing else can reach the script: no quotes, blanks, slashes or line breaks.
const HOST_LABEL = '[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?';
const HOST_PATTERN = new RegExp(`^(${HOST_LABEL}(?:\\.${HOST_LABEL})*)(?::([0-9]{1,5}))?$`);

/** Whether a text is a host name with an optional port (1 to 65535). */
export function isHostWithPort(host: unknown): host is string {
  if (typeof host !== 'string') return false;
  const m = HOST_PATTERN.exec(host);
  if (!m || m[1]!.length > 253) return false;
  if (m[2] !== undefined) {
    const port = Number(m[2]);
    if (port < 1 || port > 65535) return false;
  }
  return true;
}

/**
 * The text without control characters (C0, DEL, C1), Unicode line and paragraph separators and
 * the direction marks and overrides that can make pasted text read differently from what runs.
 */
export function stripControls(s: string): string {
  return s.replace(/[\u0000-\u001f\u007f-\u009f\u200e\u200f\u2028-\u202e\u2066-\u2069]/g, '');
}

export const SCRIPT_BAD_HOST =
  "# No script: this enclave's host is not a plain host name (letters, digits, dots and hyphens, with an optional :port).";

function hereDocument(lines: string[]): string {
  return ['python3 <<\'PY\'', ...lines, 'PY'].join('\n');
}

/**
 * The shell text that fetches an enclave's attestation and prints its fields at the offsets the
 * panel highlights. The host must be a host name with an optional port; any other host gets a
 * comment line and no script. Every quoted value is stripped of control characters, so no value
 * can end the comment or the here-document and start a command of its own.
 */
export function quoteCheckScript(host: unknown, predicate: unknown): string {
  const tdx = isTdx(predicate);
  if (!tdx && !isSevSnp(predicate)) {
    // The backend writes an absent predicate as null; either way the enclave has none.
    const shown = predicate === undefined || predicate === null ? 'undefined' : stripControls(String(predicate));
    return `# unsupported predicate: ${shown}`;
  }
  if (!isHostWithPort(host)) return SCRIPT_BAD_HOST;
  const url = `https://${stripControls(host)}/.well-known/tinfoil-attestation`;
  const head = [
    'import json, base64, gzip, urllib.request',
    `doc = json.load(urllib.request.urlopen("${url}"))`,
    'raw = gzip.decompress(base64.b64decode(doc["body"]))',
  ];
  if (tdx) {
    return hereDocument([
      ...head,
      'b = 48  # skip 48-byte TDX QuoteV4 header',
      'print("rtmr1     :", raw[b+376:b+424].hex())',
      'print("rtmr2     :", raw[b+424:b+472].hex())',
      'print("tls_key_fp:", raw[b+520:b+552].hex())',
      'print("hpke_key  :", raw[b+552:b+584].hex())',
    ]);
  }
  return hereDocument([
    ...head,
    'print("measurement:", raw[0x90:0x90+48].hex())',
    'print("tls_key_fp :", raw[0x50:0x50+32].hex())',
    'print("hpke_key   :", raw[0x70:0x70+32].hex())',
  ]);
}
