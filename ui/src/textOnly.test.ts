// Text from runs, files and the network is rendered as text nodes: nothing in the page's sources
// may hand markup to the DOM as HTML.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [p] : [];
  });
}

describe('page sources', () => {
  it('never set HTML from text', () => {
    const offenders = sources(__dirname).filter((p) =>
      /dangerouslySetInnerHTML|\.innerHTML\b|\.outerHTML\b|insertAdjacentHTML|document\.write/.test(readFileSync(p, 'utf8')),
    );
    expect(offenders).toEqual([]);
  });
});
