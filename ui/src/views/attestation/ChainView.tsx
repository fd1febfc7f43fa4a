// The evidence of every attested enclave: the router first, then each model's enclaves, with
// live and published measurements, where they were fetched and whether they match.

import { type ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { createPortal } from 'preact/compat';
import { InlineCopyButton } from '../../components/copy';
import { isHttpsUrl, openExternalHandler } from '../../components/links';
import {
  constituentsOf,
  platformOf,
  records,
  text,
  type AttestationResult,
  type EnclaveAttestation,
} from '../../model/attestation';
import { modelDisplayLabel } from '../../model/providers';
import { QuoteDetailsModal } from './QuoteDetails';

export function ChainView({ status }: { status: AttestationResult }) {
  const rows: { title: string; enclave: EnclaveAttestation }[] = [];
  const router = status.router;
  if (router && typeof router === 'object' && !Array.isArray(router)) rows.push({ title: 'Router', enclave: router });
  for (const c of constituentsOf(status)) {
    const model = text(c.model);
    const title = modelDisplayLabel(model) || model;
    for (const enclave of records<EnclaveAttestation>(c.enclaves)) rows.push({ title, enclave });
  }
  return (
    <div class="chain-view" data-testid={`chain-${text(status.model)}`}>
      {rows.map((r, i) => (
        <EnclaveRow key={i} title={r.title} enclave={r.enclave} />
      ))}
    </div>
  );
}

export function EnclaveRow({ title, enclave }: { title: string; enclave: EnclaveAttestation }) {
  const [detailsOpen, setDetailsOpen] = useState(false);
  const platform = platformOf(enclave.predicate);
  const id = `row-${text(enclave.host) || 'row'}`;
  const live = text(enclave.live_measurement);
  const live2 = text(enclave.live_measurement2);
  const published2 = text(enclave.published_measurement2);
  const two = live2 !== '' || published2 !== '';
  const first = two ? ' (RTMR1)' : '';
  const error = text(enclave.error);
  return (
    <div class="enclave-row">
      <b>{platform ? `${title} (${platform})` : title}</b>
      <MeasurementLine label={`Live Measurement${first}`} value={live} testId={`${id}-live`} copyTestId={`${id}-live-copy`}>
        {text(enclave.raw_quote_hex) !== '' && live !== '' && (
          <>
            {' '}
            <a
              href="#"
              data-testid={`${id}-details`}
              onClick={(e) => {
                e.preventDefault();
                setDetailsOpen(true);
              }}
            >
              (details)
            </a>
          </>
        )}
      </MeasurementLine>
      {two && (
        <MeasurementLine label="Live Measurement (RTMR2)" value={live2} testId={`${id}-live2`} copyTestId={`${id}-live2-copy`} />
      )}
      <UrlLine url={text(enclave.live_url)} testId={`${id}-live-url`} />
      <MeasurementLine
        label={`Published Measurement${first}`}
        value={text(enclave.published_measurement)}
        testId={`${id}-published`}
        copyTestId={`${id}-published-copy`}
      />
      {two && (
        <MeasurementLine
          label="Published Measurement (RTMR2)"
          value={published2}
          testId={`${id}-published2`}
          copyTestId={`${id}-published2-copy`}
        />
      )}
      <UrlLine url={text(enclave.release_url)} testId={`${id}-release-url`} />
      {enclave.match === true ? (
        <b class="att-state-ok" data-testid={`${id}-match`}>
          ✓ Measurements match
        </b>
      ) : (
        <b class="att-state-fail" data-testid={`${id}-match`}>
          {`✗ Measurements don't match${error ? ` (${error})` : ''}`}
        </b>
      )}
      {/* Drawn outside the panel, which hides its evidence (this row included) while a check runs. */}
      {detailsOpen &&
        createPortal(<QuoteDetailsModal enclave={enclave} platform={platform} onClose={() => setDetailsOpen(false)} />, document.body)}
    </div>
  );
}

export interface MeasurementLineProps {
  label: string;
  value: string;
  testId?: string | undefined;
  copyTestId?: string | undefined;
  children?: ComponentChildren;
}

export function MeasurementLine({ label, value, testId, copyTestId, children }: MeasurementLineProps) {
  return (
    <div data-testid={testId}>
      {label}: <span class="mono-value">{value || '—'}</span>
      <InlineCopyButton text={value} testId={copyTestId} />
      {children}
    </div>
  );
}

/**
 * "URL: " and the address. An https address is a link that opens in the browser; any other
 * address from a record is shown as text only.
 */
export function UrlLine({ url, testId }: { url: string; testId?: string | undefined }) {
  if (!url) return null;
  return (
    <div data-testid={testId}>
      URL:{' '}
      {isHttpsUrl(url) ? (
        <a href={url} onClick={openExternalHandler(url)}>
          {url}
        </a>
      ) : (
        <span class="mono-value">{url}</span>
      )}
    </div>
  );
}
