// References and resources of chat answers: display renumbering, the place in the run each
// resource points at, readable labels from the run's results (through a page-wide read cache),
// and the text the copy button copies.

import { invoke } from '../../ipc';
import { factAnchors, patternAnchors } from '../../render/anchors';

/** A cited record as the sidecar sends it, with the keys resolution merges over it. */
export interface ChatResource {
  index: number;
  kind: string;
  record_id: string;
  label?: string;
  chunk_len?: number;
  relPath?: string;
  anchor?: string;
  chunkOffset?: number;
  [key: string]: unknown;
}

export interface ResourceExtra {
  relPath: string;
  anchor: string;
  label: string;
  chunkOffset?: number;
}

// ---------------------------------------------------------------------------------------------
// References in text

const DIGIT = /[0-9]/;
const ASCII_LETTER = /[A-Za-z]/;

interface RefMatch {
  start: number;
  end: number;
  n: number;
}

/** "[digits]" not directly after an ASCII letter, in text order. */
export function findReferences(text: string): RefMatch[] {
  const out: RefMatch[] = [];
  for (let i = text.indexOf('['); i >= 0; i = text.indexOf('[', i + 1)) {
    if (i > 0 && ASCII_LETTER.test(text[i - 1])) continue;
    let j = i + 1;
    while (j < text.length && DIGIT.test(text[j])) j++;
    if (j === i + 1 || text[j] !== ']') continue;
    out.push({ start: i, end: j + 1, n: Number(text.slice(i + 1, j)) });
  }
  return out;
}

/** Cuts a "[" with up to six digits at the very end, so a half-streamed "[1" never shows. */
export function stripUnfinishedReference(text: string): string {
  const m = /\[[0-9]{0,6}$/.exec(text);
  if (!m) return text;
  if (m.index > 0 && ASCII_LETTER.test(text[m.index - 1])) return text;
  return text.slice(0, m.index);
}

export interface Renumbered {
  answer: string;
  resources: ChatResource[];
}

/** Numbers references by first appearance, then the uncited resources by their index. */
export function renumber(answer: string, resources: readonly ChatResource[] | null | undefined): Renumbered {
  const map = new Map<number, number>();
  const assign = (n: number) => {
    if (!map.has(n)) map.set(n, map.size + 1);
  };
  const refs = findReferences(answer);
  for (const r of refs) assign(r.n);
  const list = [...(resources ?? [])].sort((a, b) => Number(a.index) - Number(b.index));
  for (const r of list) assign(Number(r.index));

  let text = '';
  let at = 0;
  for (const r of refs) {
    text += answer.slice(at, r.start) + `[${map.get(r.n)}]`;
    at = r.end;
  }
  text = stripUnfinishedReference(text + answer.slice(at));
  const renumbered = list
    .map((r) => ({ ...r, index: map.get(Number(r.index)) as number }))
    .sort((a, b) => a.index - b.index);
  return { answer: text, resources: renumbered };
}

export type AnswerPiece = { text: string } | { ref: number; resource: ChatResource };

/** The display answer cut at its references; a reference with a resource becomes a link. */
export function answerPieces(answer: string, resources: readonly ChatResource[]): AnswerPiece[] {
  const byIndex = new Map(resources.map((r) => [r.index, r]));
  const out: AnswerPiece[] = [];
  let at = 0;
  for (const r of findReferences(answer)) {
    const res = byIndex.get(r.n);
    if (!res) continue;
    if (r.start > at) out.push({ text: answer.slice(at, r.start) });
    out.push({ ref: r.n, resource: res });
    at = r.end;
  }
  if (at < answer.length) out.push({ text: answer.slice(at) });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Targets

/** Reads an offset or index: blanks ignored, "" is 0, only integers. */
export function readInteger(text: string): number | null {
  const t = text.trim();
  if (t === '') return 0;
  const n = Number(t);
  return Number.isInteger(n) ? n : null;
}

function splitLast(text: string, sep: string): [string, string] | null {
  const i = text.lastIndexOf(sep);
  return i < 0 ? null : [text.slice(0, i), text.slice(i + 1)];
}

export interface Target {
  relPath: string;
  anchor: string;
  chunkOffset?: number;
  topic?: string;
  index?: number;
  scope?: string;
}

/** The document and anchor a resource opens; null when it cannot be opened. */
export function resourceTarget(resource: Pick<ChatResource, 'kind' | 'record_id'>): Target | null {
  const kind = typeof resource.kind === 'string' ? resource.kind : '';
  const id = typeof resource.record_id === 'string' ? resource.record_id : '';
  if (!kind || !id) return null;
  switch (kind) {
    case 'chunk': {
      const parts = splitLast(id, '@');
      if (!parts) return null;
      const offset = readInteger(parts[1]);
      const ok = offset !== null && offset >= 0;
      return {
        relPath: `0-inputs/${parts[0]}`,
        anchor: ok ? `offset-${offset}` : '',
        ...(ok ? { chunkOffset: offset } : {}),
      };
    }
    case 'document':
      return { relPath: `0-inputs/${id}`, anchor: '' };
    case 'fact':
    case 'pattern': {
      const parts = splitLast(id, ':');
      if (!parts || !parts[0]) return null;
      const index = readInteger(parts[1]);
      if (index === null) return null;
      return { relPath: `${kind === 'fact' ? '1-facts' : '3-patterns'}/${parts[0]}`, anchor: '', topic: parts[0], index };
    }
    case 'insight': {
      const parts = splitLast(id, ':');
      if (!parts) return null;
      const index = readInteger(parts[1]);
      if (index === null) return null;
      const scope = parts[0] === 'cross_domain' ? 'cross-domain' : parts[0];
      return { relPath: '4-insights', anchor: `${scope}-${index + 1}`, scope: parts[0], index };
    }
    case 'action': {
      const index = readInteger(id);
      if (index === null) return null;
      return { relPath: '5-actions', anchor: `action-${index + 1}`, index };
    }
    case 'entity':
      return { relPath: `2-entities/${id}`, anchor: '' };
    default:
      return null;
  }
}

// ---------------------------------------------------------------------------------------------
// Resolution

const reads = new Map<string, Promise<unknown>>();

/** One read per run and name for the page's life; a failed read is forgotten and tried again. */
export function cachedRead(runId: string, name: string, read: () => Promise<unknown>): Promise<unknown> {
  const key = `${runId} ${name}`;
  let p = reads.get(key);
  if (!p) {
    p = read();
    reads.set(key, p);
    p.catch(() => {
      if (reads.get(key) === p) reads.delete(key);
    });
  }
  return p;
}

/** Test seam: forgets every cached read. */
export function clearResolutionCache(): void {
  reads.clear();
}

function asList(value: unknown, key?: string): unknown[] {
  if (Array.isArray(value)) return value;
  if (key && value && typeof value === 'object') {
    const inner = (value as Record<string, unknown>)[key];
    if (Array.isArray(inner)) return inner;
  }
  return [];
}

function text(record: unknown, key: string): string {
  const v = record && typeof record === 'object' ? (record as Record<string, unknown>)[key] : undefined;
  return typeof v === 'string' ? v : '';
}

/** Extra keys of a resource (target, readable label); null when it has no target. Never fails. */
export async function resolveResource(
  resource: ChatResource,
  runId: string | null | undefined,
): Promise<ResourceExtra | null> {
  const target = resourceTarget(resource);
  if (!target) return null;
  const { kind, record_id: id } = resource;
  const out: ResourceExtra = { relPath: target.relPath, anchor: target.anchor, label: `${kind} · ${id}` };
  if (target.chunkOffset !== undefined) out.chunkOffset = target.chunkOffset;
  if (!runId) return out;
  try {
    switch (kind) {
      case 'fact':
      case 'pattern': {
        const cmd = kind === 'fact' ? 'read_run_facts_for_topic' : 'read_run_patterns_for_topic';
        const list = asList(
          await cachedRead(runId, `${kind}:${target.topic}`, () => invoke(cmd, { runId, topic: target.topic })),
          'patterns',
        );
        const index = target.index as number;
        if (index >= 0 && index < list.length) {
          // The anchors the result views and the vault notes give the same list.
          const anchors = kind === 'fact' ? factAnchors(list) : patternAnchors(list);
          out.anchor = anchors[index] ?? '';
          const entry = list[index];
          const t = kind === 'fact' ? text(entry, 'summary') : text(entry, 'name') || text(entry, 'description');
          out.label = `${kind} · ${target.topic} · ${t || id}`;
        }
        break;
      }
      case 'insight': {
        const all = await cachedRead(runId, 'insights', () => invoke('read_run_insights', { runId }));
        const entry = asList(all, target.scope === 'cross_domain' ? 'cross_domain' : 'critical')[target.index as number];
        out.label = `insight · ${text(entry, 'name') || text(entry, 'description') || id}`;
        break;
      }
      case 'action': {
        const all = await cachedRead(runId, 'actions', () => invoke('read_run_actions', { runId }));
        const entry = asList(all, 'actions')[target.index as number];
        out.label = `action · ${text(entry, 'recommendation') || id}`;
        break;
      }
      case 'entity': {
        const all = await cachedRead(runId, 'entities', () => invoke('read_run_entities', { runId }));
        const entry = asList(all, 'entities').find((e) => text(e, 'canonical_id') === id);
        out.label = `entity · ${text(entry, 'canonical_name') || id}`;
        break;
      }
      case 'chunk':
        out.label = `chunk · ${target.relPath.slice('0-inputs/'.length)}`;
        break;
      default:
        break;
    }
  } catch {
    // A failed read leaves the result as far as it was built.
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Labels and copy text

export function resourceLabel(resource: ChatResource): string {
  return typeof resource.label === 'string' && resource.label !== ''
    ? resource.label
    : `${resource.kind} ${resource.record_id}`;
}

/** The label as listed: every " · " keeps its dot on the line of its neighbours. */
export function listedLabel(resource: ChatResource): string {
  return resourceLabel(resource).split(' · ').join('\u00a0·\u00a0');
}

/** What the Copy button of an answer puts on the clipboard: the answer and its resources. */
export function answerClipboardText(answer: string, resources: readonly ChatResource[], runName: string, runDate: string): string {
  const body = answer.replace(/\s+$/, '');
  if (resources.length === 0) return body;
  const suffix = runDate ? ` · ${runDate}` : '';
  const lines = [body, '', 'Resources from your data'];
  if (runName) lines.push(runName + suffix);
  for (const r of resources) lines.push(`[${r.index}] ${resourceLabel(r)}${suffix}`);
  return lines.join('\n');
}
