'use strict';
// Every way a process can end while the listener runs and results flow:
// each run must end by itself, with the path's usual exit code and no
// signal, and close the library on its way out.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir } = require('./harness');
const { scale, slow, runMany, percentile, describe } = require('./stress-common');

const FREE = `free ${backendDir('ok')}/libsarnwick.so`;

// end: what the result callback does at the 50th result.
const paths = [
  { name: 'process.exit(3)', end: 'process.exit(3)', code: 3 },
  { name: 'an uncaught exception', end: "throw new Error('boom')", code: 1, stderr: /Error: boom/ },
  { name: 'an unhandled rejection', end: "Promise.reject(new Error('nobody catches this'))", code: 1, stderr: /nobody catches this/ },
  { name: 'a natural end after a stop', end: 'korvane.StopListenToResult()', code: 0, stopped: true },
];

for (const path of paths) {
  test(`exit while listening by ${path.name}, ${scale.exitRuns} runs`, async (t) => {
    const runs = await runMany(scale.exitRuns, () =>
      runScenario(`
let seen = 0;
korvane.StartListenToResult(0, backend('ok'), () => {
  if (++seen === 50) {
    process.stdout.write('ending\\n');
    ${path.end};
  }
}, () => console.log('complete ' + seen));
korvane.CallAsyncFunction('emit_lazy', '100000000', 'cb');
`, { timeoutMs: 20000 * slow }));
    for (const run of runs) {
      assert.equal(run.timedOut, false, `hang\n${describe(run)}`);
      assert.equal(run.signal, null, describe(run));
      assert.equal(run.code, path.code, describe(run));
      if (path.stderr) assert.match(run.stderr, path.stderr, describe(run));
      assert.match(run.stdout, /^ending\n/, describe(run));
      if (path.stopped) {
        assert.match(run.stdout, /^ending\ncomplete \d+\n$/, describe(run));
        assert.deepEqual(run.log.slice(-3), ['start', FREE, 'addon stopped listen '], describe(run));
        assert.ok(!run.log.includes('listener stopped at exit'), describe(run));
      } else {
        // Closed by the backend caller at exit, without stopping the engine.
        assert.deepEqual(run.log.slice(-2), ['listener stopped at exit', FREE], describe(run));
        assert.ok(!run.trace.includes('stopAsyncEngine_CharStr'), describe(run));
      }
      assert.equal(run.trace.at(-1), 'unload', describe(run));
    }
    const ms = runs.map((r) => r.elapsedMs);
    t.diagnostic(`${path.name}: ${runs.length} runs, 0 hangs, 0 signals; process time p50 ${percentile(ms, 50)} ms, ` +
      `p99 ${percentile(ms, 99)} ms, max ${Math.max(...ms)} ms`);
  });
}
