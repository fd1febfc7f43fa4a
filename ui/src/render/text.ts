// Text helpers of the vault notes: word casing, provenance labels, counted nouns and the
// escaping that keeps tag-like text in engine output from turning into markup.

/** Every run of ASCII letters gets an upper-case first letter and lower-case others. */
export function titleWords(s: unknown): string {
  if (typeof s !== 'string' || s === '') return '';
  return s.replace(/[A-Za-z]+/g, (w) => w[0]!.toUpperCase() + w.slice(1).toLowerCase());
}

/** The title-cased topic, less a plural "s" ("relationships" -> "Relationship"). */
export function singularTopicWord(topic: string): string {
  const t = titleWords(topic);
  return t.endsWith('s') && !t.endsWith('ss') ? t.slice(0, -1) : t;
}

/** "Relationship Fact 2" for the topic "relationships" and the anchor "fact-2". */
export function provenanceLabel(topic: string | null | undefined, anchor: string, word?: string): string {
  const m = /^(.*)-(\d+)$/.exec(anchor);
  if (!m || m[1] === '') return anchor;
  const parts: string[] = [];
  if (topic) parts.push(singularTopicWord(topic));
  else if (word) parts.push(titleWords(word));
  parts.push(titleWords(m[1]!.replace(/[-_]/g, ' ')));
  parts.push(m[2]!);
  return parts.filter((p) => p !== '').join(' ');
}

/** "1 fact", "0 facts". */
export function countedNoun(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? '' : 's'}`;
}

/** Trimmed, with every line feed made one blank. */
export function cleanExcerpt(s: unknown): string {
  return (typeof s === 'string' ? s : '').trim().replace(/\n/g, ' ');
}

const TAG = /<\/?[A-Za-z][A-Za-z0-9]*(?::[A-Za-z0-9_.+-]+)?(?:\s[^<>`]*)?>/g;

/** Wraps HTML-like tags in backticks unless a backtick already touches them. */
export function escapeTags(s: string): string {
  return s.replace(TAG, (tag, offset: number, whole: string) => {
    const before = offset > 0 ? whole[offset - 1] : '';
    const after = whole[offset + tag.length] ?? '';
    if (before === '`' || after === '`') return tag;
    return '`' + tag + '`';
  });
}

/** Backslashes doubled, then double quotes escaped. */
export function escapeQuotes(s: string): string {
  return s.replace(/\\/g, '\\\\').replace(/"/g, '\\"');
}

const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

/**
 * The text with U+FFFD for each lone surrogate. A document named after a file whose name is not
 * UTF-8 has such a character for each of its name's stray bytes: the note's file name keeps them
 * (the backend reads them as the bytes), what a note says is text.
 */
export function wellFormed(s: string): string {
  return s.replace(LONE_SURROGATE, '\ufffd');
}
