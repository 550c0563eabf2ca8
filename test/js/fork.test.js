'use strict';
// A native fork() while Korvane holds the backend, and the child's exit():
// the child runs the exit handlers it inherited, but it has none of the
// parent's threads (the listener, the stop rounds, the host's platform), so
// they must do nothing of the parent's. The fixture's fork_exit forks on the
// JavaScript thread, the child calls exit(5) at once, and the parent hands
// out how the child ended as a result. Past Korvane's exit handlers the
// fixture ends the child: after them, libuv's own pool cleanup crashes any
// forked child of Node whose pool has started.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, repo } = require('./harness');
const { PRELUDE, libPath, lines, assertEnded, story, printed } = require('./listening');

const FREE = `free ${libPath('threaded')}`;
const CHILD_PAST_HANDLERS = 'forked child past the exit handlers';

// The fixture is loaded before the first start, so that its exit handler
// (which ends the child) runs after Korvane's.
const SETUP = `${PRELUDE}
require(require.resolve('koffi', { paths: [${JSON.stringify(repo)}] })).load(${JSON.stringify(libPath('threaded'))});
const listen = (onResult) => korvane.StartListenToResult(10, backend('threaded'), onResult, () => {});
const call = (name, param) => korvane.CallAsyncFunction(name, param, '');
const childEnded = (r) => { out('child:' + r); process.exit(0); };
`;

const rows = [
  {
    // The child waited for good for a listener thread it does not have.
    name: "the child's exit() while the parent listens",
    source: `listen((r) => (r === 'a' ? call('fork_exit', '5') : childEnded(r))); call('emit', 'a');`,
    frees: 1,
  },
  {
    // The child waited a second for the host's threads, and closed the
    // library of the parent.
    name: "the child's exit() after the parent's stop",
    source: `listen(() => {
  out('stop:' + korvane.StopListenToResult());
  call('fork_exit', '5');
  listen(childEnded);
}); call('emit', 'a');`,
    // The stop's close, and the exit's.
    frees: 2,
  },
];

describe('a forked child ends', { concurrency: 4 }, () => {
  for (const row of rows) {
    test(row.name, async (t) => {
      const run = await runScenario(SETUP + row.source, { timeoutMs: 20000 });
      assertEnded(run, { code: 0 });
      const child = /^child exit 5 after (\d+) ms$/.exec(printed(run, 'child'));
      assert.ok(child, story(run));
      // It went through Korvane's exit handlers to the fixture's.
      assert.ok(run.trace.includes(CHILD_PAST_HANDLERS), story(run));
      // It logged nothing: the log is the parent's alone.
      assert.equal(run.log.filter((line) => line.startsWith('free ')).length, row.frees, story(run));
      assert.equal(run.log.filter((line) => line === 'listener stopped at exit').length, 1, story(run));
      // The parent's own exit stops its listener and closes the library.
      assert.deepEqual(run.log.slice(-2), ['listener stopped at exit', FREE], story(run));
      // Nothing of the parent's is waited for: the host-task wait would take
      // a second.
      t.diagnostic(`the child ended ${child[1]} ms after the fork`);
      assert.ok(Number(child[1]) < 1000, story(run));
    });
  }
});

// A child forked while the parent listens, that goes on living (as a child
// about to exec may for a while): it has no listener of the parent's, so it
// must not keep the parent from listening again after the parent's stop.
test('a forked child that lives on leaves the parent free to listen() again after its stop', async () => {
  const run = await runScenario(
    `${PRELUDE}
const folder = backend('threaded');
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
let child = 0;
// The child holds this process's stdout until it ends.
process.on('exit', () => { if (child > 0) process.kill(child, 'SIGKILL'); });
const first = korvane.listen(folder, { intervalMs: 10 });
first.once('result', (r) => {
  child = Number(/^forked (\\d+)$/.exec(r)[1]);
  // Once it runs: until then it holds all the parent held at the fork.
  whenTraced('forked child runs', () => first.stop().then(() => {
    let second;
    try {
      second = korvane.listen(folder, { intervalMs: 10 });
    } catch (error) {
      out('listen again:' + error.code);
      process.exit(0);
    }
    out('child alive:' + alive(child));
    second.on('result', (text) => {
      out('second:' + text);
      second.stop().then(() => out('stopped'));
    });
    korvane.call('emit', 'b');
  }));
});
korvane.call('fork_live', '10000');
`,
    { timeoutMs: 20000 },
  );
  assertEnded(run, { code: 0 });
  assert.deepEqual(lines(run), ['child alive:true', 'second:b', 'stopped'], story(run));
});
