// Captured prompts and responses of run details: one closed entry per call that carries them; a
// body is read and built only while its entry is open.
//
// Images of a captured prompt are shown only when they are inline `data:image/…` addresses. Any
// other address is shown as text (an https one as a link that opens in the browser): the page
// never fetches an address found in run data.

import { useState } from 'preact/hooks';
import { CopyButton } from '../../components/copy';
import { copyText } from '../../model/format';
import { isHttpsUrl, openExternalHandler } from '../../components/links';
import { fullIoCopyText, imagePartUrl, isInlineImage, prettyJson, type FullIoEntry, type LlmCall, type PromptMessage } from './callStats';
import { useCallDetail } from './callDetail';

export function FullPromptLogs({ runId, marker, entries }: { runId: string; marker: string | null; entries: readonly FullIoEntry[] }) {
  if (entries.length === 0) return null;
  return (
    <section class="run-details-section run-details-prompt-logs">
      <h3>Full prompt + response logs ({entries.length})</h3>
      <p class="hint">
        Captured because Settings → Development → Full prompt logging was on for the stage. Disk-heavy by design.
      </p>
      {entries.map((c, i) => (
        <PromptEntry key={`${c.call_id ?? ''}:${i}`} runId={runId} marker={marker} entry={c} />
      ))}
    </section>
  );
}

function PromptEntry({ runId, marker, entry }: { runId: string; marker: string | null; entry: FullIoEntry }) {
  const [open, setOpen] = useState(false);
  const id = entry.call_id ?? '';
  return (
    <details class="run-details-prompt-entry" onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>
        <code>{id}</code> {entry.stage || '—'} · {entry.category || '—'}
      </summary>
      {open && <LoadedPromptBody runId={runId} marker={marker} callId={id} />}
    </details>
  );
}

/** The captured prompt and response, read when the entry opens. */
function LoadedPromptBody({ runId, marker, callId }: { runId: string; marker: string | null; callId: string }) {
  const detail = useCallDetail(runId, callId, marker);
  if (detail.call === null) return <p class="muted">{detail.error !== null ? `Failed to load the call: ${detail.error}` : 'Loading…'}</p>;
  return <PromptBody call={detail.call} />;
}

function PromptBody({ call }: { call: LlmCall }) {
  const messages = Array.isArray(call.full_prompt) ? (call.full_prompt as PromptMessage[]) : [];
  return (
    <div class="run-details-prompt-body">
      <CopyButton label="Copy prompt + response" testId={`full-prompt-copy-${call.call_id ?? ''}`} onClick={() => copyText(fullIoCopyText(call))} />
      <div class="run-details-prompt-block">
        <h4>Prompt</h4>
        {messages.map((m, i) => (
          <div key={i} class="run-details-message">
            <div class="run-details-role">{m && typeof m === 'object' && typeof m.role === 'string' ? m.role : '?'}</div>
            <MessageContent content={m && typeof m === 'object' ? m.content : undefined} />
          </div>
        ))}
      </div>
      <div class="run-details-prompt-block">
        <h4>Response</h4>
        <pre>{typeof call.full_response === 'string' ? call.full_response : ''}</pre>
      </div>
    </div>
  );
}

export function MessageContent({ content }: { content: unknown }) {
  if (content === undefined || content === null) return <pre />;
  if (typeof content === 'string') return <pre>{content}</pre>;
  if (!Array.isArray(content)) return <pre>{prettyJson(content)}</pre>;
  return (
    <div class="run-details-parts">
      {content.map((part, i) => {
        const p = part && typeof part === 'object' ? (part as Record<string, unknown>) : null;
        if (p && p['type'] === 'text') return <pre key={i}>{typeof p['text'] === 'string' ? p['text'] : ''}</pre>;
        if (p && p['type'] === 'image_url') return <ImagePart key={i} url={imagePartUrl(p)} />;
        return <pre key={i}>{prettyJson(part)}</pre>;
      })}
    </div>
  );
}

function ImagePart({ url }: { url: string }) {
  if (url === '') return <p class="muted">[empty image_url]</p>;
  if (isInlineImage(url)) return <img class="run-details-prompt-image" src={url} alt="image in the prompt" />;
  const link = isHttpsUrl(url) ? url : null;
  return (
    <p class="muted run-details-remote-image" data-testid="remote-image">
      [image not loaded: {url}]
      {link && (
        <>
          {' '}
          <a href={link} onClick={openExternalHandler(link)}>
            open in browser<span aria-hidden="true"> ↗</span>
          </a>
        </>
      )}
    </p>
  );
}
