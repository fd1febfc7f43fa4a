// Issues a view's reads together whenever its inputs change. Each reply settles on its own and
// replaces its value; a reply that arrives after the inputs changed again is dropped. Until a
// reply arrives the previous value stays on screen. A read that failed shows its value empty and
// its error in `unreadable`.

import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../ipc';
import { errorText } from '../../model/errorWords';
import { isRec } from '../../render/records';

/** How a reply is checked: a list, a topic map (object) or a record that may be null. */
export type Shape = 'list' | 'map' | 'record';

export interface ReadSpec {
  cmd: string;
  args: Record<string, unknown>;
  shape: Shape;
}

export function emptyOf(shape: Shape): unknown {
  return shape === 'list' ? [] : shape === 'map' ? {} : null;
}

export function normalise(shape: Shape, v: unknown): unknown {
  if (shape === 'list') return Array.isArray(v) ? v : [];
  if (shape === 'map') return isRec(v) ? v : {};
  return isRec(v) ? v : null;
}

/**
 * The values, and `unreadable`: the error of a read that failed (its value is shown empty), so
 * that the view says it shows less than the run holds; null when every read answered.
 */
export type Reads<K extends string> = Record<K, unknown> & { unreadable: string | null };

export function useReads<K extends string>(specs: Record<K, ReadSpec>, deps: unknown[]): Reads<K> {
  const [data, setData] = useState<Record<K, unknown>>(() => {
    const out = {} as Record<K, unknown>;
    for (const k of Object.keys(specs) as K[]) out[k] = emptyOf(specs[k].shape);
    return out;
  });
  const [failed, setFailed] = useState<Partial<Record<K, string>>>({});
  const generation = useRef(0);
  useEffect(() => {
    const gen = ++generation.current;
    for (const k of Object.keys(specs) as K[]) {
      const spec = specs[k];
      invoke(spec.cmd, spec.args).then(
        (v) => {
          if (generation.current !== gen) return;
          setData((d) => ({ ...d, [k]: normalise(spec.shape, v) }));
          setFailed((f) => {
            if (!(k in f)) return f;
            const next = { ...f };
            delete next[k];
            return next;
          });
        },
        (e: unknown) => {
          if (generation.current !== gen) return;
          setData((d) => ({ ...d, [k]: emptyOf(spec.shape) }));
          setFailed((f) => ({ ...f, [k]: errorText(e) }));
        },
      );
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  useEffect(
    () => () => {
      generation.current++;
    },
    [],
  );
  const unreadable = (Object.keys(specs) as K[]).map((k) => failed[k]).find((e) => e !== undefined) ?? null;
  return { ...data, unreadable };
}
