'use strict';
// A signal the process sends itself that reaches the host's kill past
// Korvane's wrapper: the host runs its exit hooks, which end the listener,
// and the process goes on. The first listener must not end silently ('error'
// with its code, then 'end'), and the next listen() must start and deliver;
// a later process.exit() still stops it. And process.exit() called inside
// process._kill ends the process with its code, as without Korvane.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { BINDING, runScenario } = require('./harness');
const { PRELUDE, libPath, lines, assertEnded, story } = require('./listening');

const WENT_ON =
  'the exit hooks ran and the process went on (a signal to itself that Korvane did not see): the listener ended, the next start sets the hooks again';
const STOPPED_AT_EXIT = 'listener stopped at exit';
const FREE = `free ${libPath('threaded')}`;

// `bypass` runs once the first listener polls, then `signal`.
const scenario = (before, bypass, signal = "process.kill(process.pid, 'SIGWINCH')") => `${PRELUDE}
${before}
const first = korvane.listen(backend('threaded'), { intervalMs: 10 });
first.on('error', (error) => out('error:' + error.code));
first.on('result', (r) => {
  out('first:' + r);
  ${bypass}
  ${signal};
});
first.on('end', () => {
  out('end');
  const second = korvane.listen(backend('threaded'), { intervalMs: 10 });
  second.on('result', (r) => { out('second:' + r); process.exit(3); });
  korvane.call('emit', 'b', '');
});
korvane.call('emit', 'a', '');
`;

const rows = [
  {
    // Code that took the host's function in hand and calls it itself.
    name: 'process._kill captured before the first start and called',
    source: scenario('const kill = process._kill;', '', 'kill.call(process, process.pid, 28)'),
  },
  {
    // A library that replaces process.kill with one over the host's function.
    name: 'process.kill replaced, over the _kill captured before the first start',
    source: scenario(
      `const kill = process._kill;
process.kill = (pid, sig) => kill.call(process, pid, require('node:os').constants.signals[sig] || sig);`,
      '',
    ),
  },
  {
    // A stub put in before the first start and the host's put back after it.
    name: 'process._kill saved before the first start and put back after it',
    source: scenario('const saved = process._kill;', 'process._kill = saved;'),
  },
];

describe('a signal to itself past the wrapper of process._kill', { concurrency: 4 }, () => {
  // The Node-API build sets no hook that the host's exit hooks would run,
  // so a signal past any wrapper ends nothing of it (process-signals.test.js
  // has its rows of a listener that goes on).
  const skip = BINDING === 'napi' && 'the Node-API build has no exit hook for a signal to run';
  for (const row of rows) {
    test(`${row.name}: the first listener ends with its reason, the next one delivers`, { skip }, async () => {
      const run = await runScenario(row.source, { timeoutMs: 15000 });
      assertEnded(run, { code: 3 });
      assert.deepEqual(lines(run), ['first:a', 'error:ERR_KORVANE_EXIT_HOOKS', 'end', 'second:b'], story(run));
      assert.equal(run.log.filter((line) => line === WENT_ON).length, 1, story(run));
      // The second listener was stopped by the real exit, and the library
      // closed as the last act.
      assert.deepEqual(run.log.slice(-2), [STOPPED_AT_EXIT, FREE], story(run));
    });
  }

  test('process.exit() inside process._kill ends the process with its code', async () => {
    const run = await runScenario(
      `${PRELUDE}
korvane.listen(backend('threaded'), { intervalMs: 10 }).on('result', () => {
  process._kill({ valueOf() { process.exit(5); } }, 28);
  out('not reached');
});
korvane.call('emit', 'a', '');
`,
      { timeoutMs: 15000 },
    );
    assertEnded(run, { code: 5 });
    assert.deepEqual(lines(run), [], story(run));
    assert.deepEqual(run.log.slice(-2), [STOPPED_AT_EXIT, FREE], story(run));
  });
});
