// The staging list: one row per staged path, drawn only in view (a folder may bring tens of
// thousands), a list box for the keyboard and assistive technology, and the highlight of the
// rows an addition brought.

import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { listKeyDown, useRovingFocus } from '../../components/useRovingFocus';
import { announce } from '../../components/announce';
import { displayName, plural, sizeText } from '../../model/format';
import { type MainScreen } from '../../state/mainScreen';
import { type MainState } from '../../state/mainState';
import { useRowWindow } from '../runs/useRowWindow';

/** The gap between rows and the height of a row not drawn yet (the style sheet's). */
const ROW_GAP_PX = 2;
const ROW_ESTIMATE_PX = 27;
/** How long rows scrolled into view after an addition still get its highlight (its animation's length). */
const FLASH_MS = 2800;
/** Code points kept whole at the end of a long name, so a cut falls in its middle. */
const NAME_TAIL = 12;

const pathKey = (p: string) => p;
const rowEstimate = () => ROW_ESTIMATE_PX;

/** The additions whose highlight was shown, per main screen: coming back to the pane replays none. */
const shownAdditions = new WeakMap<MainScreen, number>();

/**
 * A name as a head that may be cut (with an ellipsis) and a tail always shown, in reading order:
 * "2024-08-17-recommendation.txt" narrows to "2024-08-17-re…endation.txt".
 */
export function nameParts(name: string): [string, string] {
  const points = Array.from(name);
  if (points.length <= NAME_TAIL + 4) return [name, ''];
  return [points.slice(0, -NAME_TAIL).join(''), points.slice(-NAME_TAIL).join('')];
}

interface InputRowProps {
  path: string;
  index: number;
  count: number;
  size: number | undefined;
  selected: boolean;
  tabIndex: 0 | -1;
  onClick: (index: number, path: string, shift: boolean) => void;
  onFocusRow: (path: string) => void;
}

const InputRow = memo(function InputRow(p: InputRowProps) {
  const [head, tail] = nameParts(displayName(p.path));
  return (
    <li
      class={`input-row${p.selected ? ' selected' : ''}`}
      data-input-path={p.path}
      title={p.path}
      role="option"
      aria-selected={p.selected}
      aria-posinset={p.index + 1}
      aria-setsize={p.count}
      tabIndex={p.tabIndex}
      onFocus={(e) => {
        if (e.target === e.currentTarget) p.onFocusRow(p.path);
      }}
      onClick={(e) => p.onClick(p.index, p.path, e.shiftKey)}
    >
      {/* Mirrors the selection only; drawn, so that it takes no focus inside the option. */}
      <span class="input-check" aria-hidden="true" />
      <span class="input-path">
        <span class="input-path-head">{head}</span>
        {tail && <span class="input-path-tail">{tail}</span>}
      </span>
      {p.size !== undefined && <span class="input-size">{sizeText(p.size)}</span>}
    </li>
  );
});

export function InputList({ screen, state }: { screen: MainScreen; state: MainState }) {
  const { inputs, selectedInputs, inputSizes } = state;
  const listRef = useRef<HTMLUListElement>(null);
  const anchorPath = state.inputAnchor === null ? null : (inputs[state.inputAnchor] ?? null);
  const roving = useRovingFocus<string>({
    rows: inputs,
    keyOf: pathKey,
    preferred: anchorPath,
    listRef,
    keyAttribute: 'inputPath',
  });
  const { pieces, readView } = useRowWindow<string, HTMLUListElement>({
    rows: inputs,
    keyOf: pathKey,
    estimate: rowEstimate,
    gap: ROW_GAP_PX,
    rowSelector: ':scope > [data-input-path]',
    keyAttribute: 'inputPath',
    present: true,
    pinned: roving.activeIndex < 0 ? null : roving.activeIndex,
    ref: listRef,
  });

  // After an addition, once: say it, scroll to the end and restart the highlight of the rows it
  // brought, as they are drawn there.
  const flash = useRef<{ paths: Set<string>; until: number } | null>(null);
  useEffect(() => {
    const tick = state.inputsHighlightTick;
    const list = listRef.current;
    if (tick === 0 || (shownAdditions.get(screen) ?? 0) >= tick || !list) return;
    shownAdditions.set(screen, tick);
    // What was added is said: the list grew where the reader is not.
    announce(`${plural(state.lastAdded.length, 'file')} added`);
    flash.current = { paths: new Set(state.lastAdded), until: Date.now() + FLASH_MS };
    list.scrollTop = list.scrollHeight;
    readView();
    flashDrawnRows(list, flash);
  }, [state.inputsHighlightTick]);
  useLayoutEffect(() => {
    const list = listRef.current;
    if (list && flash.current) flashDrawnRows(list, flash);
  });

  // Arrows, Home and End move the focus; with Shift they extend the selection to the row
  // reached. Enter and Space act as a click on the row (Shift as a Shift-click).
  const onKeyDown = (e: KeyboardEvent) =>
    listKeyDown(e, {
      roving,
      count: inputs.length,
      keyAt: (i) => inputs[i]!,
      keyAttribute: 'inputPath',
      onExtend: (i) => screen.inputRowClick(i, inputs[i]!, true),
      onActivate: (i, k) => screen.inputRowClick(i, inputs[i]!, k.shiftKey),
    });

  return (
    <ul
      class="inputs-list tree-staging"
      ref={listRef}
      role="listbox"
      aria-label="Input files"
      aria-multiselectable="true"
      onScroll={readView}
      onKeyDown={onKeyDown}
    >
      {pieces.map((piece) =>
        piece.kind === 'spacer' ? (
          <li
            key={`spacer-${piece.from}`}
            class="inputs-spacer"
            role="none"
            aria-hidden="true"
            style={{ height: `${piece.height}px` }}
          />
        ) : (
          inputs.slice(piece.from, piece.to).map((path, i) => (
            <InputRow
              key={path}
              path={path}
              index={piece.from + i}
              count={inputs.length}
              size={inputSizes[path]}
              selected={selectedInputs.has(path)}
              tabIndex={roving.tabIndexOf(path)}
              onClick={screen.inputRowClick}
              onFocusRow={roving.onRowFocus}
            />
          ))
        ),
      )}
    </ul>
  );
}

/** Restarts the highlight of the drawn rows still owed one; forgets the rest once it is over. */
function flashDrawnRows(list: HTMLElement, flash: { current: { paths: Set<string>; until: number } | null }): void {
  const pending = flash.current;
  if (!pending) return;
  if (Date.now() > pending.until) {
    flash.current = null;
    return;
  }
  for (const row of list.querySelectorAll<HTMLElement>('[data-input-path]')) {
    const path = row.dataset['inputPath'] ?? '';
    if (!pending.paths.delete(path)) continue;
    row.classList.remove('transient-highlight');
    void row.offsetWidth;
    row.classList.add('transient-highlight');
  }
  if (pending.paths.size === 0) flash.current = null;
}
