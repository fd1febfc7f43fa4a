// Enter never loses the user's work: every question of the page whose yes replaces, resets or
// deletes something opens on its safe answer, and no failure goes through the web view's own
// alert (which a screen reader never reads, and which leaves the focus on the bare view).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [p] : [];
  });
}

/** The argument text of every call `name(` in the source, up to its closing parenthesis. */
function callArguments(text: string, name: RegExp): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(name)) {
    let depth = 1;
    let i = m.index + m[0].length;
    const start = i;
    let quote: string | null = null;
    for (; i < text.length && depth > 0; i++) {
      const c = text[i]!;
      if (quote) {
        if (c === '\\') i++;
        else if (c === quote) quote = null;
      } else if (c === '"' || c === "'" || c === '`') quote = c;
      else if (c === '(') depth++;
      else if (c === ')') depth--;
    }
    out.push(text.slice(start, i - 1));
  }
  return out;
}

// The words of a question (its title, text or yes button) that say its yes destroys something.
const DESTROYS = /\b(replac\w*|reset\w*|delet\w*|remov\w*|wip\w*|discard\w*|overwrit\w*)\b/i;

const files = sources(__dirname).map((p) => ({ name: relative(__dirname, p), text: readFileSync(p, 'utf8') }));

describe('the questions of the page', () => {
  // A call that hands on options it was given (the bridge, the export's dependency) is checked
  // where those options are written.
  const questions = files.flatMap(({ name, text }) =>
    callArguments(text, /\.confirm\(/g)
      .filter((args) => /\{/.test(args))
      .map((args) => ({ name, args })),
  );

  it('are found in the sources', () => {
    expect(questions.length).toBeGreaterThan(0);
  });

  it('open on their safe answer when their yes destroys something', () => {
    const unsafe = questions
      .filter(({ args }) => DESTROYS.test(args) && !/\bdestructive:\s*true\b/.test(args))
      .map(({ name, args }) => `${name}: ${args.replace(/\s+/g, ' ').slice(0, 90)}`);
    expect(unsafe).toEqual([]);
  });

  it('name their yes by its action, not "OK"', () => {
    const unnamed = questions
      .filter(({ args }) => /\bdestructive:\s*true\b/.test(args) && !/\bokLabel:\s*['"`]/.test(args))
      .map(({ name, args }) => `${name}: ${args.replace(/\s+/g, ' ').slice(0, 90)}`);
    expect(unnamed).toEqual([]);
  });
});

describe('failures of the page', () => {
  it('never go through the web view\'s own alert or confirm', () => {
    const offenders = files
      .filter(({ text }) => /\bwindow\.(alert|confirm|prompt)\b|(^|[^.\w])(alert|prompt)\(/m.test(text))
      .map(({ name }) => name);
    expect(offenders).toEqual([]);
  });
});
