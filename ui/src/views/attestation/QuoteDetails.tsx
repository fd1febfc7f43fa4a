// How an enclave's live measurement is taken out of its raw attestation quote: the fetched body,
// the decoded quote with its fields coloured, the fields themselves, and a shell command that
// repeats the extraction.

import { type CSSProperties, type JSX } from 'preact';
import { CopyButton } from '../../components/copy';
import { Modal, ModalCloseActions, ModalHeader } from '../../components/Modal';
import { openExternalHandler } from '../../components/links';
import { copyText } from '../../model/format';
import {
  hexPieces,
  quoteCheckScript,
  quoteFieldColours,
  quoteFieldRanges,
  text,
  type EnclaveAttestation,
  type QuoteRange,
} from '../../model/attestation';
import { PROVIDER_DOMAIN } from '../../model/providers';

const SDK_DOCS = `https://docs.${PROVIDER_DOMAIN}/`;

// Where each platform's quote layout is documented: the service SDK's description and the
// vendor's own publication.
const LAYOUT_DOCS: Readonly<Record<string, readonly [label: string, url: string][]>> = {
  TDX: [
    ['TDX QuoteV4 layout', SDK_DOCS],
    [
      'Intel TDX DCAP Quoting Library API',
      'https://download.01.org/intel-sgx/latest/dcap-latest/linux/docs/Intel_TDX_DCAP_Quoting_Library_API.pdf',
    ],
  ],
  'SEV SNP': [
    ['SEV-SNP attestation report layout', SDK_DOCS],
    ['AMD SEV-SNP ABI Pub 56860', 'https://www.amd.com/content/dam/amd/en/documents/epyc-technical-docs/specifications/56860.pdf'],
  ],
};

export function LayoutLinks({ platform }: { platform: string }) {
  const docs = Object.hasOwn(LAYOUT_DOCS, platform) ? LAYOUT_DOCS[platform]! : null;
  if (!docs) return <i>the platform attestation report layout</i>;
  const [[sdkLabel, sdkUrl], [vendorLabel, vendorUrl]] = docs as [[string, string], [string, string]];
  return (
    <>
      <a href={sdkUrl} onClick={openExternalHandler(sdkUrl)}>
        {sdkLabel}
      </a>
      {' (per '}
      <a href={vendorUrl} onClick={openExternalHandler(vendorUrl)}>
        {vendorLabel}
      </a>
      )
    </>
  );
}

export interface CodeBoxProps {
  children: JSX.Element | JSX.Element[] | string | (JSX.Element | string)[];
  copyText: string;
  testId?: string | undefined;
  copyTestId?: string | undefined;
  style?: CSSProperties | undefined;
}

export function CodeBox({ children, copyText: copied, testId, copyTestId, style }: CodeBoxProps) {
  return (
    <div class="code-box-frame">
      <pre class="code-box" data-testid={testId} style={style}>
        {children}
      </pre>
      <CopyButton onClick={() => copyText(copied)} testId={copyTestId} />
    </div>
  );
}

export interface HighlightedHexProps {
  hex: string;
  offsets: readonly QuoteRange[];
  style?: CSSProperties | undefined;
  copyTestId?: string | undefined;
}

export function HighlightedHex({ hex, offsets, style, copyTestId }: HighlightedHexProps) {
  if (!hex) return null;
  const pieces = hexPieces(hex, offsets).map((p, i) => {
    if (p.kind === null) return p.text;
    const colour = quoteFieldColours[p.kind];
    return (
      // A three-digit colour followed by one more digit is that colour at alpha 0x33.
      <span key={i} data-testid={`details-highlight-${p.kind}`} style={{ color: colour, fontWeight: 'bold', background: `${colour}3` }}>
        {p.text}
      </span>
    );
  });
  return (
    <CodeBox testId="details-hex" copyTestId={copyTestId} copyText={hex} style={style}>
      {pieces}
    </CodeBox>
  );
}

export function DetailsField({ color, label, value, testId }: { color: string; label: string; value: string; testId?: string | undefined }) {
  return (
    <div data-testid={testId} style={{ color }}>
      <b>{label}: </b>
      <span class="mono-value">{value || '—'}</span>
    </div>
  );
}

export interface QuoteDetailsModalProps {
  enclave: EnclaveAttestation;
  platform: string;
  onClose: () => void;
}

export function QuoteDetailsModal({ enclave, platform, onClose }: QuoteDetailsModalProps) {
  const host = text(enclave.host);
  const ranges = quoteFieldRanges(enclave.predicate);
  const script = quoteCheckScript(enclave.host, enclave.predicate);
  const live2 = text(enclave.live_measurement2);
  const two = live2 !== '';
  const b64gz = text(enclave.raw_quote_b64gz);
  const measurementLabel = platform ? `Measurement${two ? ' RTMR1' : ''} (${platform})` : 'Measurement';
  return (
    <Modal
      className="quote-details-modal"
      backdropClass="stacked"
      label="How the live measurement is extracted"
      testId={`details-modal-${host}`}
      onClose={onClose}
    >
      <ModalHeader title="How the live measurement is extracted" level={2} onClose={onClose} />
      <div class="quote-step">
        <p>
          1. Compressed body fetched from <code>{text(enclave.live_url)}</code>:
        </p>
        <CodeBox testId="details-b64gz" copyTestId="details-copy-b64gz" copyText={b64gz} style={{ maxHeight: '110px' }}>
          {b64gz || '—'}
        </CodeBox>
      </div>
      <div class="quote-step">
        <p>
          2. Decode with <code>gzip.decompress(base64.b64decode(body))</code>. Raw quote bytes (hex):
        </p>
        <HighlightedHex hex={text(enclave.raw_quote_hex)} offsets={ranges} style={{ maxHeight: '130px' }} copyTestId="details-copy-hex" />
      </div>
      <div class="quote-step">
        <p>
          3. Pull the canonical fields at the offsets defined in <LayoutLinks platform={platform} />:
        </p>
        <DetailsField
          color={quoteFieldColours.measurement}
          label={measurementLabel}
          value={text(enclave.live_measurement)}
          testId="details-field-measurement"
        />
        {two && (
          <DetailsField
            color={quoteFieldColours.measurement2}
            label={`Measurement RTMR2 (${platform})`}
            value={live2}
            testId="details-field-measurement2"
          />
        )}
        <DetailsField
          color={quoteFieldColours.tls_key_fp}
          label="TLS pubkey fingerprint"
          value={text(enclave.tls_key_fp)}
          testId="details-field-tls-fp"
        />
        <DetailsField color={quoteFieldColours.hpke_key} label="HPKE pubkey" value={text(enclave.hpke_key)} testId="details-field-hpke" />
      </div>
      <div class="quote-step">
        <p>Paste this into a terminal — runs as-is on Linux (the system's Python 3, no extra installs):</p>
        <CodeBox testId="details-script" copyTestId="details-copy-script" copyText={script} style={{ maxHeight: '220px' }}>
          {script}
        </CodeBox>
      </div>
      <ModalCloseActions onClose={onClose} />
    </Modal>
  );
}
