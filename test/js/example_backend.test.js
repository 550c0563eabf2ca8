'use strict';
// The example backend through the add-on: what a user of `npm run demo`
// relies on, in fresh processes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./harness');

const CAPACITY = 1048576;

test('the example backend serves a second listening session after a stop', async () => {
  const run = await runScenario(`
const folder = backend('example');
function session(name) {
  return new Promise((resolve) => {
    const results = [];
    korvane.StartListenToResult(5, folder, (r) => {
      results.push(JSON.parse(r));
      if (results.length === 2) korvane.StopListenToResult();
    }, () => resolve(results));
    korvane.CallAsyncFunction('upper', name, name + '-1');
    korvane.CallAsyncFunction('wordcount', name + ' has three', name + '-2');
  });
}
(async () => {
  const first = await session('first');
  const second = await session('second');
  console.log(JSON.stringify([first, second].map((s) => s.sort((a, b) => (a.callback < b.callback ? -1 : 1)))));
})();
`);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout), [
    [
      { callback: 'first-1', function: 'upper', ok: true, result: 'FIRST' },
      { callback: 'first-2', function: 'wordcount', ok: true, result: 3 },
    ],
    [
      { callback: 'second-1', function: 'upper', ok: true, result: 'SECOND' },
      { callback: 'second-2', function: 'wordcount', ok: true, result: 3 },
    ],
  ]);
});

test('a result that fills the 1 MiB buffer arrives whole; one byte more becomes an error result', async () => {
  const frame = '{"callback":"c","function":"echo","ok":true,"result":""}'.length;
  const fits = CAPACITY - 1 - frame; // the text and its NUL fill the buffer
  const run = await runScenario(`
const results = [];
korvane.StartListenToResult(5, backend('example'), (r) => {
  results.push(r);
  if (results.length === 2) korvane.StopListenToResult();
}, () => {
  console.log(JSON.stringify(results.map((r) => [r.length, r.length < 400 ? JSON.parse(r) : null])));
});
korvane.CallAsyncFunction('echo', 'x'.repeat(${fits}), 'c');
setTimeout(() => korvane.CallAsyncFunction('echo', 'x'.repeat(${fits + 1}), 'c'), 100);
`);
  assert.equal(run.code, 0, run.stderr);
  const [whole, tooLarge] = JSON.parse(run.stdout);
  assert.deepEqual(whole, [CAPACITY - 1, null]);
  assert.deepEqual(tooLarge[1], {
    callback: 'c',
    function: 'echo',
    ok: false,
    error: `result of ${CAPACITY} bytes and its NUL do not fit the caller's buffer of ${CAPACITY} bytes`,
  });
  const logged = run.log.find((line) => line.startsWith(`get Result from dll(${CAPACITY}): {"callback":"c"`));
  assert.equal(logged && logged.length, 1022, 'the log line is cut at its limit');
});
