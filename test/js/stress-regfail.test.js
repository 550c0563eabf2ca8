'use strict';
// A registration that fails while the listener polls: CallAsyncFunction
// unloads the library at once, while a poll is in flight (this fake's
// setDllDirectory returns only once a poll, of 200 ms, is running). The close
// never unmaps, so the trace cannot show when it happened; that it waits for
// the poll is checked natively (UnloadGuard). Registration runs once per
// process, so each run is a process of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir } = require('./harness');
const { scale, slow, runMany, percentile, describe } = require('./stress-common');

const NAME = 'setdir_zero_slow_poll';
const LIB = `${backendDir(NAME)}/libsarnwick.so`;

test(`a failed registration while a poll is in flight, ${scale.regfail} times`, async (t) => {
  const runs = await runMany(scale.regfail, () =>
    runScenario(`
korvane.StartListenToResult(0, backend(${JSON.stringify(NAME)}), (r) => console.log('result ' + r), () => console.log('complete'));
// Let the listener start polling (it fails fast while nothing is loaded).
setTimeout(() => {
  korvane.CallAsyncFunction('emit', 'a', 'cb');
  console.log('called');
  setTimeout(() => console.log('stop ' + korvane.StopListenToResult()), 5);
}, 5);
`, { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 20000 * slow }));
  let inFlight = 0;
  for (const run of runs) {
    assert.equal(run.signal, null, describe(run));
    assert.equal(run.timedOut, false, describe(run));
    assert.equal(run.code, 0, describe(run));
    assert.deepEqual(run.stdout.trim().split('\n'), ['called', 'stop true', 'complete'], describe(run));
    const failed = [`notify folder path: ${backendDir(NAME)}`, 'start', `free ${LIB}`];
    const at = run.log.indexOf(failed[0]);
    assert.ok(at >= 0, describe(run));
    assert.deepEqual(run.log.slice(at, at + 3), failed, describe(run));
    assert.ok(!run.log.includes('begin call func emit paramLen(1), callback(cb)'), describe(run));
    // The fake traces every poll; none may still be open when its
    // destructor runs at exit.
    const unload = run.trace.indexOf('unload');
    assert.ok(unload > 0, describe(run));
    const before = run.trace.slice(0, unload);
    const begun = before.filter((l) => l === 'poll').length;
    const ended = before.filter((l) => l === 'poll returned').length;
    assert.equal(begun, ended, `a poll was still running when the library was destroyed\n${run.trace.join('\n')}`);
    assert.ok(run.trace.indexOf('unload') === run.trace.lastIndexOf('unload'), describe(run));
    // The fake saw the poll running when its registration returned.
    if (run.trace.includes('poll in flight')) inFlight++;
  }
  const ms = runs.map((r) => r.elapsedMs);
  // The fake holds the registration until a poll runs, so every unload
  // begins with one in flight.
  assert.equal(inFlight, runs.length, 'an unload began without a poll in flight');
  t.diagnostic(`registration failed in ${runs.length} runs; ${inFlight} unloads began with a poll in flight; ` +
    `run time p50 ${percentile(ms, 50)} ms, max ${Math.max(...ms)} ms`);
});
