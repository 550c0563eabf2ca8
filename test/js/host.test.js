'use strict';
// Hosts that load a .node file but are not Node (Bun, Deno) are refused when
// the package loads, with an error that names the host: a NAN module would
// otherwise end a Bun process at its first listen() (a symbol lookup error,
// exit 127, no exception). Bun itself comes from the npm registry into the
// cache of the Node lines (scripts/node-lines.js tool bun); without a
// registry its row is skipped, with the reason.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { repo } = require('./harness');
const { ensureTool } = require('../../scripts/node-lines.js');

// Loads the package, then listens and calls as an application would; prints
// what reached it.
const APP = `
let korvane;
try {
  korvane = require(${JSON.stringify(repo)});
} catch (error) {
  console.log(JSON.stringify({ refused: true, code: error.code, message: error.message }));
  process.exit(0);
}
const listener = korvane.listen('/nowhere');
listener.stop().then(() => console.log(JSON.stringify({ refused: false })));
`;

const MESSAGE = (host) =>
  new RegExp(`^Korvane does not support ${host} yet: .*NAN module.*Run the application with Node\\.js 20, 22, 24 or 26.*A Node-API build, which Bun and Deno load, is planned\\.$`);

function outcome(run) {
  const story = `exit ${run.status} ${run.signal || ''}\n${run.stdout}${run.stderr}`;
  assert.deepEqual([run.status, run.signal], [0, null], story);
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

// Without a sanitizer's runtime, which only node is run with.
function plainEnv() {
  const env = { ...process.env };
  for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS']) delete env[name];
  return env;
}

for (const row of [
  { name: 'Node itself loads it', before: '', refused: false },
  { name: 'a host that says it is Deno', before: "globalThis.Deno = { version: { deno: '2.9.6' } };", refused: 'Deno 2.9.6' },
  {
    name: 'a host that says it is Bun',
    before: "Object.defineProperty(process, 'versions', { value: { ...process.versions, bun: '1.5.0' } });",
    refused: 'Bun 1.5.0',
  },
]) {
  test(`the host check at load: ${row.name}`, () => {
    const run = spawnSync(process.execPath, ['-e', `${row.before}\n${APP}`], { encoding: 'utf8', timeout: 20000 });
    const seen = outcome(run);
    if (row.refused) {
      assert.equal(seen.code, 'ERR_KORVANE_UNSUPPORTED_HOST');
      assert.match(seen.message, MESSAGE(row.refused));
    } else {
      assert.deepEqual(seen, { refused: false });
    }
  });
}

const bun = ensureTool('bun', { quiet: true });
test(`Bun ${bun.version} from the registry is refused at load, before anything can end it`, { skip: bun.error && `no Bun: ${bun.error}` }, () => {
  const run = spawnSync(bun.bin, ['-e', APP], { encoding: 'utf8', timeout: 20000, env: plainEnv() });
  const seen = outcome(run);
  assert.equal(seen.refused, true, JSON.stringify(seen));
  assert.equal(seen.code, 'ERR_KORVANE_UNSUPPORTED_HOST');
  assert.match(seen.message, MESSAGE(`Bun ${bun.version}`));
  // And the ES module entry, uncaught: the error on stderr and exit 1, never
  // the 127 of a symbol the host lacks.
  const esm = spawnSync(bun.bin, ['-e', `await import(${JSON.stringify(`${repo}/index.mjs`)});`], { encoding: 'utf8', timeout: 20000, env: plainEnv() });
  assert.equal(esm.status, 1, `${esm.stdout}${esm.stderr}`);
  assert.match(esm.stderr, /Korvane does not support Bun/);
});
