'use strict';
// The README's first program, taken from the Markdown as a reader copies it:
// the first ```js block under its heading. test/js/readme-example.test.js and
// scripts/pack-test.js run these files unchanged, so the README cannot drift
// from what works.
const fs = require('node:fs');

// Each program, the heading it stands under and the file name the README gives it.
const PROGRAMS = [
  { name: 'CommonJS', heading: '## A first program', file: 'app.js' },
  { name: 'ES module', heading: '### The same as an ES module', file: 'app.mjs' },
];

// What both print against the example backend: one line per result, in the
// order the backend finishes them (its pool runs the two calls at once).
const EXPECTED_LINES = ['count: 3', 'greeting: HELLO, KORVANE'];

/** The first ```js block of the section that starts with `heading` (up to the next heading of its level or above). */
function firstJsBlock(markdown, heading, fence = (line) => line.startsWith('```js')) {
  const lines = markdown.split('\n');
  const start = lines.findIndex((line) => line.trim() === heading);
  if (start < 0) throw new Error(`README: no heading "${heading}"`);
  const level = heading.indexOf(' ');
  let inside = null;
  for (const line of lines.slice(start + 1)) {
    if (inside) {
      if (line.startsWith('```')) return `${inside.join('\n')}\n`;
      inside.push(line);
    } else if (fence(line)) {
      inside = [];
    } else if (/^#+ /.test(line) && line.indexOf(' ') <= level) {
      break;
    }
  }
  throw new Error(`README: no complete block of its language under "${heading}"`);
}

/** The programs of the README at `file`: [{ name, file, source }]. */
function readmePrograms(file) {
  const markdown = fs.readFileSync(file, 'utf8');
  return PROGRAMS.map((program) => ({ ...program, source: firstJsBlock(markdown, program.heading) }));
}

// The TypeScript program: its file, and the lines the README says to add to
// the tsconfig.json that a default `npx tsc --init` makes.
const TYPESCRIPT = { heading: '### The same in TypeScript', file: 'main.mts', emitted: 'main.mjs' };

/** The README's TypeScript program: { file, emitted, source, tsconfigLines }. */
function readmeTypeScript(file) {
  const markdown = fs.readFileSync(file, 'utf8');
  return {
    ...TYPESCRIPT,
    source: firstJsBlock(markdown, TYPESCRIPT.heading, (line) => line.trim() === '```ts'),
    tsconfigLines: firstJsBlock(markdown, TYPESCRIPT.heading, (line) => line.trim() === '```json'),
  };
}

/** Its output as one sorted list of lines, for comparing with EXPECTED_LINES. */
function resultLines(stdout) {
  return stdout
    .split('\n')
    .filter((line) => line !== '')
    .sort();
}

module.exports = { readmePrograms, readmeTypeScript, firstJsBlock, resultLines, EXPECTED_LINES };
