import { describe, expect, it } from 'vitest';
import { distProblems } from './checkDist.mjs';

const JS = 'assets/index-Ab12Cd34.js';
const CSS = 'assets/index-Zz99_-xy.css';
const DOC = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Quillmere</title>
    <script type="module" crossorigin src="/${JS}"></script>
    <link rel="stylesheet" crossorigin href="/${CSS}">
  </head>

  <body>
    <div id="root"></div>
  </body>
</html>
`;

function check(files: Record<string, string>) {
  return distProblems(Object.keys(files), (f) => files[f] ?? '');
}

describe('distProblems', () => {
  it('accepts a document, one hashed script and one hashed style sheet', () => {
    expect(check({ 'index.html': DOC, [JS]: 'x', [CSS]: 'body{color:#1a1a1a}' })).toEqual([]);
  });

  it('expects the page document byte for byte: 395 bytes with 8-character content hashes', () => {
    expect(new TextEncoder().encode(DOC).length).toBe(395);
    expect(check({ 'index.html': DOC, [JS]: 'x', [CSS]: '' })).toEqual([]);
  });

  it.each([
    ['the style sheet before the script', DOC.replace(/(\s*<script[^\n]*)(\s*<link[^\n]*)/, '$2$1')],
    ['no viewport setting', DOC.replace(/\s*<meta name="viewport"[^\n]*/, '')],
    ['more than the root element in the body', DOC.replace('<div id="root"></div>', '<div id="root"></div><p></p>')],
    ['another language', DOC.replace('lang="en"', 'lang="de"')],
  ])('refuses a page document with %s', (_name, html) => {
    expect(html).not.toBe(DOC);
    expect(check({ 'index.html': html, [JS]: 'x', [CSS]: '' })).toContain(
      'index.html differs from the expected page document',
    );
  });

  it.each([
    ['an inline script', DOC.replace('</head>', '<script>alert(1)</script></head>'), 'inline script'],
    ['an inline style', DOC.replace('</head>', '<style>a{}</style></head>'), 'inline style element'],
    ['a style attribute', DOC.replace('<body>', '<body style="margin:0">'), 'style attribute'],
    ['an event handler', DOC.replace('<body>', '<body onload="x()">'), 'inline event handler'],
    ['a remote script', DOC.replace('</head>', '<script src="https://cdn.example/x.js"></script></head>'), 'remote reference'],
    ['no root element', DOC.replace('<div id="root"></div>', ''), 'no empty "root"'],
    ['a classic script tag', DOC.replace('type="module" ', ''), 'as a module'],
  ])('refuses a document with %s', (_name, html, problem) => {
    const problems = check({ 'index.html': html, [JS]: 'x', [CSS]: '' });
    expect(problems.join('\n')).toContain(problem);
  });

  it.each([
    ['a second script', { [JS]: '', 'assets/index-Other999.js': '', [CSS]: '' }, 'expected one script, found 2'],
    ['no style sheet', { [JS]: '' }, 'expected one style sheet, found 0'],
    ['an unhashed script', { 'assets/main.js': '', [CSS]: '' }, 'not a content-hashed name'],
    ['an extra asset', { [JS]: '', [CSS]: '', 'assets/logo.png': '' }, 'unexpected file assets/logo.png'],
    ['a remote font', { [JS]: '', [CSS]: '@font-face{src:url(https://fonts.example/a.woff)}' }, 'remote url()'],
  ])('refuses a build with %s', (_name, assets, problem) => {
    const problems = check({ 'index.html': DOC, ...assets });
    expect(problems.join('\n')).toContain(problem);
  });
});
