'use strict';
// The Node-API build on Node, whichever build the package loads in this
// run: what differs from the NAN build by design and could go wrong there.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScenario, backendDir, repo } = require('./harness');

const NAPI = path.join(repo, 'build', 'Release', 'Korvane_napi.node');

// Deno frees the handle of an async cleanup hook itself, so the build
// leaves it there; taking Node for Deno would leave Node's teardown
// waiting for the handle's removal for good.
test('a global named Deno on Node: the natural end after a stop still comes', async () => {
  const run = await runScenario(
    `globalThis.Deno = { version: { deno: '2.9.6' } };
const k = require(${JSON.stringify(NAPI)});
k.StartListenToResult(5, ${JSON.stringify(backendDir('ok'))}, (r) => { console.log('result:' + r); console.log('stop:' + k.StopListenToResult()); }, () => console.log('complete'));
k.CallAsyncFunction('emit', 'one', '');
`,
    { preamble: false, timeoutMs: 15000 },
  );
  assert.equal(run.timedOut, false, run.stdout + run.stderr);
  assert.equal(run.code, 0, run.stdout + run.stderr);
  assert.deepEqual(run.stdout.trim().split('\n'), ['result:one', 'stop:true', 'complete']);
  assert.equal(run.log.at(-1), 'addon stopped listen ');
});
