// Pieces shared by the result views: links, section headings, provenance rows and blocks.
// Everything from the records is rendered as text nodes.

import type { ComponentChildren } from 'preact';
import { useMemo } from 'preact/hooks';
import { samePage, type Navigate } from '../documentPane/navigation';
import { dotStyle } from './format';
import { fileShares, type EvidenceLeaf, type ProvRow } from './provenance';

export { Unreadable } from '../../components/errors';

export interface LinkTo {
  relPath: string;
  anchor?: string;
}

/** The run and page a view shows, and navigate-to. */
export interface ViewContext {
  runId: string;
  selfPath: string;
  onNavigate: Navigate;
}

function go(ctx: ViewContext, to: LinkTo) {
  ctx.onNavigate({ runId: ctx.runId, relPath: to.relPath, anchor: to.anchor ?? '' });
}

/** A followed link is replaced by the page it leads to: the focus goes to that page. */
const FOLLOWED = '.md-pane .doc-content';

function activate(ctx: ViewContext, to: LinkTo) {
  return {
    'data-focus-successor': FOLLOWED,
    onClick: (e: MouseEvent) => {
      e.preventDefault();
      e.stopPropagation();
      go(ctx, to);
    },
    onKeyDown: (e: KeyboardEvent) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        go(ctx, to);
      }
    },
  };
}

/** A link to another page of the run; a link to the page shown is plain text. */
export function WikiLink(props: { ctx: ViewContext; to: LinkTo; title?: string; extraClass?: string; children: ComponentChildren }) {
  const { ctx, to } = props;
  if (samePage(to.relPath, ctx.selfPath)) {
    return (
      <span class="md-wikilink-self" title="(this page)">
        {props.children}
      </span>
    );
  }
  return (
    <a
      class={`md-wikilink md-link${props.extraClass ? ` ${props.extraClass}` : ''}`}
      href="#"
      title={props.title}
      {...activate(ctx, to)}
    >
      {props.children}
    </a>
  );
}

export function SectionHeading(props: { level: 2 | 3; id: string; num: number; children: ComponentChildren }) {
  const H = (props.level === 2 ? 'h2' : 'h3') as 'h2';
  return (
    <H id={props.id} class="md-section-heading">
      <span class="md-h-num">{props.num}</span>
      {props.children}
    </H>
  );
}

export function MetaLine({ children }: { children: ComponentChildren }) {
  return <p class="md-meta-line">{children}</p>;
}

export function Dot({ percent }: { percent: number | null }) {
  const s = dotStyle(percent);
  if (!s) return <span class="prov-dot prov-dot-unknown" />;
  return <span class="prov-dot" style={s} />;
}

export interface RowProps {
  ctx: ViewContext;
  root: boolean;
  percent: number | null;
  tooltip: string;
  to?: LinkTo | undefined;
  depth?: number;
  children: ComponentChildren;
}

/** One row of a provenance tree or a citation list; a link when it has a target. */
export function Row(p: RowProps) {
  const handlers = p.to ? activate(p.ctx, p.to) : {};
  const style = p.depth ? { marginLeft: `${p.depth * 16}px` } : undefined;
  return (
    <div
      class={`prov-row ${p.root ? 'prov-root' : 'prov-mid'}`}
      role="link"
      tabIndex={0}
      title={p.tooltip}
      data-score={p.percent === null ? undefined : (p.percent / 100).toFixed(2)}
      {...handlers}
      style={style}
    >
      <Dot percent={p.percent} />
      {p.children}
    </div>
  );
}

export function RootSummary({ summary, tag }: { summary: string; tag: string }) {
  return (
    <span>
      <strong>{summary}</strong>
      {tag ? ` [${tag}]` : ''}
    </span>
  );
}

export function MidSummary({ date, summary }: { date: string; summary: string }) {
  return <span>{date ? `${date} · ${summary}` : summary}</span>;
}

export function Leaf({ ctx, leaf, depth }: { ctx: ViewContext; leaf: EvidenceLeaf; depth: number }) {
  const to = { relPath: `0-inputs/${leaf.filePath}`, anchor: leaf.offset === null ? '' : `offset-${leaf.offset}` };
  return (
    <a class="prov-leaf" href="#" role="link" title={leaf.filePath} style={{ marginLeft: `${depth * 16}px` }} {...activate(ctx, to)}>
      <em>{`"${leaf.quote}"`}</em> {leaf.filePath}
    </a>
  );
}

function TreeRow({ ctx, row }: { ctx: ViewContext; row: ProvRow }) {
  return (
    <>
      <Row ctx={ctx} root={row.kind !== 'fact'} percent={row.percent} tooltip={row.tooltip} to={row.target} depth={row.depth}>
        {row.kind === 'fact' ? <MidSummary date={row.date} summary={row.summary} /> : <RootSummary summary={row.summary} tag={row.tag} />}
      </Row>
      {row.leaves.map((l, i) => (
        <Leaf key={i} ctx={ctx} leaf={l} depth={row.depth + 1} />
      ))}
    </>
  );
}

/** The provenance of one record: a toggle, the source files by share, and the tree. */
export function ProvenanceBlock(props: { ctx: ViewContext; rows: ProvRow[]; collapsed: boolean; onToggle: () => void }) {
  const { ctx, rows, collapsed } = props;
  const shares = useMemo(() => fileShares(rows), [rows]);
  if (rows.length === 0) return null;
  const toggleKeys = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      props.onToggle();
    }
  };
  return (
    <div class="prov-block">
      <div class="prov-header">
        <span
          class="prov-toggle"
          role="button"
          tabIndex={0}
          aria-expanded={!collapsed}
          title="% of evidence weight (extraction × match)"
          onClick={props.onToggle}
          onKeyDown={toggleKeys}
        >
          {collapsed ? '▶' : '▼'} <strong>Provenance:</strong>
        </span>{' '}
        {shares.length === 0 ? (
          <span class="prov-files">(no raw-input refs)</span>
        ) : (
          shares.map((s, i) => {
            const opacity = String(0.4 + 0.6 * Math.min(1, s.share));
            return (
              <span key={s.filePath} class="prov-file">
                {i > 0 ? ' · ' : ''}
                <span style={{ opacity }}>{`${s.percent}%`}</span>{' '}
                <a
                  class="md-wikilink md-link"
                  href="#"
                  title={s.filePath}
                  style={{ opacity }}
                  {...activate(ctx, { relPath: `0-inputs/${s.filePath}`, anchor: '' })}
                >
                  {s.filePath}
                </a>
              </span>
            );
          })
        )}
      </div>
      {collapsed ? null : (
        <div class="prov-tree">
          {rows.map((r) => (
            <TreeRow key={r.key} ctx={ctx} row={r} />
          ))}
        </div>
      )}
    </div>
  );
}

export function CollapseToolbar({ onCollapseAll, onExpandAll }: { onCollapseAll: () => void; onExpandAll: () => void }) {
  return (
    <div class="md-toolbar">
      <button type="button" class="btn-secondary nav-btn" onClick={onCollapseAll}>
        Collapse all
      </button>
      <button type="button" class="btn-secondary nav-btn" onClick={onExpandAll}>
        Expand all
      </button>
    </div>
  );
}

export function Bold({ children }: { children: ComponentChildren }) {
  return <strong>{children}</strong>;
}

export function Warn({ rec }: { rec: Record<string, unknown> }) {
  const n = rec['hallucinated_ref_count'];
  if (n === undefined || n === null || n === 0) return null;
  return <p class="md-warn">{`⚠ ${String(n)} hallucinated refs`}</p>;
}

