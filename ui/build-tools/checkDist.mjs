// Checks the page build for what the application's window relies on: the document and exactly
// one module script and one style sheet with content-hashed names, and nothing that a strict
// Content-Security-Policy (no inline script or style, nothing remote) would refuse.
//
//   node build-tools/checkDist.mjs [dist]      exits 1 and lists the problems when any
//   (dist defaults to $QUILLMERE_PAGE_DIR, where the application's build puts the page, else ui/dist)
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const HASHED = /^assets\/index-[A-Za-z0-9_-]{6,}\.(js|css)$/;

function listFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...listFiles(p));
    else out.push(p);
  }
  return out;
}

/**
 * The page document the build must produce, given the names of its one script and one style
 * sheet: the document type, the root element in English, a head with the character set, the
 * viewport, the title and the two files (module script first, both cross-origin), and a body
 * that holds only the empty "root" element. With 8-character content hashes it is 395 bytes.
 */
export function expectedDocument(script, sheet) {
  return `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Quillmere</title>
    <script type="module" crossorigin src="/${script}"></script>
    <link rel="stylesheet" crossorigin href="/${sheet}">
  </head>

  <body>
    <div id="root"></div>
  </body>
</html>
`;
}

/**
 * Problems found in a build, given its file names (relative, "/"-separated) and a reader of
 * their text. An empty list means the build is fit to embed.
 */
export function distProblems(files, read) {
  const problems = [];
  const sorted = [...files].sort();
  const scripts = sorted.filter((f) => f.endsWith('.js'));
  const sheets = sorted.filter((f) => f.endsWith('.css'));
  const others = sorted.filter((f) => f !== 'index.html' && !scripts.includes(f) && !sheets.includes(f));
  if (!sorted.includes('index.html')) problems.push('index.html is missing');
  if (scripts.length !== 1) problems.push(`expected one script, found ${scripts.length}`);
  if (sheets.length !== 1) problems.push(`expected one style sheet, found ${sheets.length}`);
  for (const f of others) problems.push(`unexpected file ${f}`);
  for (const f of [...scripts, ...sheets]) {
    if (!HASHED.test(f)) problems.push(`${f} is not a content-hashed name under assets/`);
  }
  if (!sorted.includes('index.html')) return problems;

  const html = read('index.html');
  const tags = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  for (const [, attrs, body] of tags) {
    if (!/\bsrc=/.test(attrs)) problems.push('inline script in index.html');
    else if (body.trim() !== '') problems.push('script element with a body in index.html');
  }
  if (/<style\b/i.test(html)) problems.push('inline style element in index.html');
  if (/\sstyle=/i.test(html)) problems.push('style attribute in index.html');
  if (/\son[a-z]+=/i.test(html)) problems.push('inline event handler in index.html');
  if (/(src|href)="(https?:)?\/\//i.test(html)) problems.push('remote reference in index.html');
  if (!/<div id="root"><\/div>/.test(html)) problems.push('index.html has no empty "root" element');
  if (!/<title>Quillmere<\/title>/.test(html)) problems.push('index.html title is not "Quillmere"');
  if (scripts.length === 1) {
    const tag = `<script type="module" crossorigin src="/${scripts[0]}"></script>`;
    if (!html.includes(tag)) problems.push(`index.html does not load /${scripts[0]} as a module`);
  }
  if (sheets.length === 1) {
    const tag = `<link rel="stylesheet" crossorigin href="/${sheets[0]}">`;
    if (!html.includes(tag)) problems.push(`index.html does not link /${sheets[0]}`);
  }
  if (scripts.length === 1 && sheets.length === 1 && html !== expectedDocument(scripts[0], sheets[0])) {
    problems.push('index.html differs from the expected page document');
  }
  for (const f of sheets) {
    if (/url\(\s*['"]?(https?:)?\/\//i.test(read(f))) problems.push(`remote url() in ${f}`);
    if (/@import/i.test(read(f))) problems.push(`@import in ${f}`);
  }
  return problems;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const dist =
    process.argv[2] ??
    (process.env.QUILLMERE_PAGE_DIR || join(fileURLToPath(new URL('..', import.meta.url)), 'dist'));
  if (!existsSync(dist)) {
    console.error(`checkDist: ${dist} does not exist`);
    process.exit(1);
  }
  const files = listFiles(dist).map((p) => relative(dist, p).split('\\').join('/'));
  const problems = distProblems(files, (f) => readFileSync(join(dist, f), 'utf8'));
  for (const p of problems) console.error(`checkDist: ${p}`);
  process.exit(problems.length ? 1 : 0);
}
