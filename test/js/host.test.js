'use strict';
// Hosts that load a .node file but are not Node (Bun, Deno) load the
// Node-API build, and refuse a NAN build asked for with KORVANE_BINDING=nan
// when the package loads: a NAN module would otherwise end a Bun process at
// its first listen() (a symbol lookup error, exit 127, no exception). Bun
// itself comes from the npm registry into the cache of the Node lines
// (scripts/node-lines.js tool bun); without a registry its rows are skipped,
// with the reason. The choice in every case of files and hosts is
// loader.test.js's.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { repo, BINDING } = require('./harness');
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
listener.stop().then(() => console.log(JSON.stringify({ refused: false, binding: korvane.binding })));
`;

const NAN_REFUSED = (host) =>
  `KORVANE_BINDING=nan asks for Korvane's NAN build, which runs in Node.js only: ${host} lacks V8 and Node functions it calls. ` +
  'Leave KORVANE_BINDING unset, or set it to napi, to load the Node-API build, which any Node-API host loads.';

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

const BUN_MARK = "Object.defineProperty(process, 'versions', { value: { ...process.versions, bun: '1.5.0' } });";
// Deno has both marks. On Node, with both, the Node-API build leaves its
// teardown's hook to Deno, and a listener's process would not end: the rows
// that listen fake one mark, which leaves the host Node.
const DENO_MARKS = "globalThis.Deno = {}; Object.defineProperty(process, 'versions', { value: { ...process.versions, deno: '2.9.6' } });";
const DENO_GLOBAL_MARK = 'globalThis.Deno = {};';

for (const row of [
  { name: 'Node itself', before: '', loads: BINDING },
  { name: 'Node with a global named Deno (a shim)', before: DENO_GLOBAL_MARK, loads: BINDING },
  { name: 'a host that says it is Bun', before: BUN_MARK, loads: 'napi' },
  { name: 'Node with a global named Deno (a shim), KORVANE_BINDING=nan', before: DENO_GLOBAL_MARK, binding: 'nan', loads: 'nan' },
  { name: 'a host that says it is Deno, KORVANE_BINDING=nan', before: DENO_MARKS, binding: 'nan', refused: 'Deno 2.9.6' },
  { name: 'a host that says it is Bun, KORVANE_BINDING=nan', before: BUN_MARK, binding: 'nan', refused: 'Bun 1.5.0' },
]) {
  test(`the host at load: ${row.name}`, () => {
    const env = { ...process.env };
    if (row.binding !== undefined) env.KORVANE_BINDING = row.binding;
    const run = spawnSync(process.execPath, ['-e', `${row.before}\n${APP}`], { encoding: 'utf8', timeout: 20000, env });
    const seen = outcome(run);
    if (row.refused) {
      assert.deepEqual(seen, { refused: true, code: 'ERR_KORVANE_UNSUPPORTED_HOST', message: NAN_REFUSED(row.refused) });
    } else {
      assert.deepEqual(seen, { refused: false, binding: row.loads });
    }
  });
}

const bun = ensureTool('bun', { quiet: true });
const skipBun = bun.error && `no Bun: ${bun.error}`;
// Under the sanitizer passes the build is instrumented, and only node runs
// with the sanitizer's runtime.
const sanitized = Boolean(process.env.ASAN_OPTIONS || process.env.TSAN_OPTIONS);
const skipBunLoad = skipBun || (sanitized && 'the sanitizer passes build the add-on for node alone');
test(`Bun ${bun.version} from the registry loads the Node-API build, and listens and stops`, { skip: skipBunLoad }, () => {
  const env = plainEnv();
  delete env.KORVANE_BINDING;
  const run = spawnSync(bun.bin, ['-e', APP], { encoding: 'utf8', timeout: 20000, env });
  assert.deepEqual(outcome(run), { refused: false, binding: 'napi' });
  // And the ES module entry.
  const esm = spawnSync(bun.bin, ['-e', `const k = await import(${JSON.stringify(`${repo}/index.mjs`)}); console.log(k.binding, typeof k.listen);`], { encoding: 'utf8', timeout: 20000, env });
  assert.deepEqual([esm.status, esm.stdout, esm.stderr], [0, 'napi function\n', '']);
});

test(`Bun ${bun.version} with KORVANE_BINDING=nan is refused at load, before anything can end it`, { skip: skipBun }, () => {
  const env = { ...plainEnv(), KORVANE_BINDING: 'nan' };
  const run = spawnSync(bun.bin, ['-e', APP], { encoding: 'utf8', timeout: 20000, env });
  assert.deepEqual(outcome(run), { refused: true, code: 'ERR_KORVANE_UNSUPPORTED_HOST', message: NAN_REFUSED(`Bun ${bun.version}`) });
  // The ES module entry, uncaught: the error on stderr and exit 1, never
  // the 127 of a symbol the host lacks.
  const esm = spawnSync(bun.bin, ['-e', `await import(${JSON.stringify(`${repo}/index.mjs`)});`], { encoding: 'utf8', timeout: 20000, env });
  assert.equal(esm.status, 1, `${esm.stdout}${esm.stderr}`);
  assert.ok(esm.stderr.includes("KORVANE_BINDING=nan asks for Korvane's NAN build"), esm.stderr);
});
