// The per-call table of run details, a keyboard grid: Tab reaches it, the arrow keys (and Home,
// End, Page Up, Page Down) move through its rows, Enter or Space opens a retry chain or the
// embeddings group, or else a call's detail; the arrows right and left open and close a chain.
// A run may hold tens of thousands of calls, so only the rows in view (and a margin) are drawn;
// the others stand in as two spacer rows, and rows not read yet are drawn empty until their
// range arrives. Rows are memoised, so a re-read re-renders only the rows whose call changed.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { EMBEDDINGS_KEY, type TableRow } from './callStats';
import type { TableRowModel } from './callRows';
import { useCallWindow } from './useCallWindow';

export interface ScrollAnchor {
  rowKey: string;
  offset: number;
}

import { CALL_ROW_PX, COLUMNS, DETAIL_ROW_PX } from './callTableLayout';
import type { CallTableProps } from './callTableProps';
import { CallRow, DetailRow, EmbeddingsRow } from './CallTableRows';

export { CALL_ROW_PX, DETAIL_ROW_PX };
export { copyCacheEntry } from './CallTableRows';
/** Rows one Page Up or Page Down moves. */
const PAGE_ROWS = 10;

export type { CallTableProps } from './callTableProps';

/** Rows the arrow keys stop at: every row but a call's detail. */
const focusable = (row: TableRow | undefined) => row !== undefined && row.kind !== 'detail';

function detailFollows(rows: TableRowModel, i: number): boolean {
  return rows.at(i + 1)?.kind === 'detail';
}

function firstFocusable(rows: TableRowModel): number {
  for (let i = 0; i < rows.length; i++) if (focusable(rows.at(i))) return i;
  return -1;
}

function drawn(rows: TableRowModel, start: number, end: number): TableRow[] {
  const out: TableRow[] = [];
  for (let i = start; i < end; i++) out.push(rows.at(i)!);
  return out;
}

export function CallTable(props: CallTableProps) {
  const { rows, onView } = props;
  const { ref: wrapRef, win, layout, readView, onScroll, onFocusIn, revealRow } = useCallWindow(rows);
  // The grid's one Tab stop: the active row (the first row until the user moves).
  const [activeKey, setActiveKey] = useState<string | null>(null);
  const focusWanted = useRef(false);
  let activeIndex = activeKey === null ? -1 : rows.indexOfKey(activeKey);
  if (activeIndex < 0) activeIndex = firstFocusable(rows);
  const active = rows.at(activeIndex);

  const firstSlot = rows.at(win.start)?.slot ?? 0;
  const endSlot = win.end > win.start ? (rows.at(win.end - 1)?.slot ?? 0) + 1 : firstSlot;
  useEffect(() => onView(firstSlot, endSlot), [firstSlot, endSlot, onView]);

  // Moves focus to the active row once it is drawn.
  useLayoutEffect(() => {
    if (!focusWanted.current || !active) return;
    const tr = wrapRef.current?.querySelector<HTMLElement>(`tr[data-row-key="${CSS.escape(active.key)}"]`);
    if (!tr) return;
    focusWanted.current = false;
    tr.focus({ preventScroll: true });
    revealRow(tr);
  });

  const moveTo = (from: number, index: number) => {
    const n = rows.length;
    let i = Math.max(0, Math.min(n - 1, index));
    const step = index >= from ? 1 : -1;
    while (i >= 0 && i < n && !focusable(rows.at(i))) i += step;
    if (i < 0 || i >= n) return;
    const wrap = wrapRef.current;
    const head = wrap?.querySelector('thead')?.getBoundingClientRect().height ?? 0;
    if (wrap) {
      const top = layout.offset(i);
      const bottom = layout.offset(i + 1);
      if (top < wrap.scrollTop) wrap.scrollTop = top;
      else if (bottom + head > wrap.scrollTop + wrap.clientHeight) wrap.scrollTop = bottom + head - wrap.clientHeight;
      readView();
    }
    focusWanted.current = true;
    setActiveKey(rows.at(i)!.key);
  };

  const toggle = (row: TableRow, el: HTMLElement, what: 'any' | 'open' | 'close') => {
    if (row.kind === 'group') {
      if (what === 'any' || (what === 'open') !== props.embeddingsOpen) props.onToggleChain(EMBEDDINGS_KEY, row.key, el);
      return;
    }
    if (row.kind !== 'call') return;
    if (row.first && row.chainLength > 1) {
      if (what === 'any' || (what === 'open') !== row.open) props.onToggleChain(row.leafId, row.key, el);
      return;
    }
    if (what === 'any') props.onToggleDetail(row.call.call_id ?? '', row.key, el);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const target = e.target as HTMLElement;
    // Keys typed on a button inside a row belong to the button.
    if (target.tagName !== 'TR') return;
    const at = rows.indexOfKey(target.dataset['rowKey'] ?? '');
    const row = rows.at(at);
    if (!row) return;
    const keys: Record<string, () => void> = {
      ArrowDown: () => moveTo(at, at + 1),
      ArrowUp: () => moveTo(at, at - 1),
      Home: () => moveTo(at, 0),
      End: () => moveTo(at, rows.length - 1),
      PageDown: () => moveTo(at, at + PAGE_ROWS),
      PageUp: () => moveTo(at, at - PAGE_ROWS),
      Enter: () => toggle(row, target, 'any'),
      ' ': () => toggle(row, target, 'any'),
      ArrowRight: () => toggle(row, target, 'open'),
      ArrowLeft: () => toggle(row, target, 'close'),
    };
    const act = keys[e.key];
    if (!act) return;
    e.preventDefault();
    focusWanted.current = true;
    setActiveKey(row.key);
    act();
  };

  const rowProps = (row: TableRow, i: number) => ({
    tabIndex: row === active ? 0 : -1,
    'aria-rowindex': i + 2,
    'aria-selected': row === active,
    onFocus: () => {
      if (row.key !== activeKey) setActiveKey(row.key);
    },
  });

  // The box takes the focus so that it scrolls by keyboard too (the table is wider than it).
  return (
    <div
      class="run-details-table-wrap"
      ref={wrapRef}
      onScroll={onScroll}
      onFocusIn={onFocusIn}
      data-testid="run-details-calls"
      tabIndex={0}
      role="region"
      aria-label="LLM calls table"
    >
      <table class="run-details-call-table" role="treegrid" aria-label="LLM calls" aria-rowcount={rows.length + 1} onKeyDown={onKeyDown}>
        <thead>
          <tr role="row" aria-rowindex={1}>
            <th role="columnheader">call</th>
            <th role="columnheader">stage</th>
            <th role="columnheader">name</th>
            <th role="columnheader">model</th>
            <th role="columnheader">outcome</th>
            <th role="columnheader" class="numeric">
              prompt
            </th>
            <th role="columnheader" class="numeric" aria-label="payload" title="completion content tokens (= completion − reasoning)">
              payload
            </th>
            <th
              role="columnheader"
              class="numeric"
              aria-label="reasoning"
              title="reasoning tokens (api / streamed / estimated). payload + reasoning = completion by construction"
            >
              reasoning
            </th>
            <th role="columnheader" class="numeric" aria-label="wait time" title="time between request-start and first-token-received (ms / s)">
              wait time
            </th>
            <th role="columnheader" class="numeric">
              dur
            </th>
            <th role="columnheader">cache hit</th>
            <th role="columnheader">cache</th>
            <th role="columnheader">more</th>
          </tr>
        </thead>
        <tbody>
          {win.before > 0 && (
            <tr class="run-details-spacer" aria-hidden="true" style={{ height: `${win.before}px` }}>
              <td colSpan={COLUMNS} />
            </tr>
          )}
          {drawn(rows, win.start, win.end).map((row, k) => {
            const i = win.start + k;
            if (row.kind === 'placeholder') {
              return (
                <tr key={row.key} class="run-details-placeholder-row" data-row-key={row.key} aria-busy="true" {...rowProps(row, i)}>
                  <td role="gridcell" colSpan={COLUMNS} />
                </tr>
              );
            }
            if (row.kind === 'group') {
              return (
                <EmbeddingsRow
                  key={row.key}
                  rowKey={row.key}
                  group={props.embeddings}
                  open={props.embeddingsOpen}
                  onToggle={props.onToggleChain}
                  grid={rowProps(row, i)}
                />
              );
            }
            if (row.kind === 'detail') {
              return (
                <DetailRow
                  key={row.key}
                  rowKey={row.key}
                  runId={props.runId}
                  marker={props.marker}
                  call={row.call}
                  tryNo={row.tryNo}
                  chainLength={row.chainLength}
                  rowIndex={i + 2}
                />
              );
            }
            const id = row.call.call_id ?? '';
            const override = props.overrides.get(id);
            return (
              <CallRow
                key={row.key}
                row={row}
                skipped={props.pendingSkips.has(id)}
                override={override}
                detailOpen={detailFollows(rows, i)}
                active={row === active}
                rowIndex={i + 2}
                onActivate={setActiveKey}
                onToggleChain={props.onToggleChain}
                onToggleDetail={props.onToggleDetail}
                onSkip={props.onSkip}
                onBust={props.onBust}
              />
            );
          })}
          {win.after > 0 && (
            <tr class="run-details-spacer" aria-hidden="true" style={{ height: `${win.after}px` }}>
              <td colSpan={COLUMNS} />
            </tr>
          )}
        </tbody>
      </table>
    </div>
  );
}
