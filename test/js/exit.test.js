'use strict';
// Every way a process can end while it listens: each row is a child that
// must end by itself, with its code and no signal, and close the library it
// holds open as its last act.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir, repo } = require('./harness');
const { PRELUDE, libPath, printed, assertNoPollAcrossUnload, assertEnded, story } = require('./listening');

// `exitAt` prints the wall-clock time at which the row starts to end, so
// that the parent can tell how long the ending took.
const SETUP = `${PRELUDE}
const exitAt = () => out('exitAt:' + Date.now());
const listen = (interval, variant, onResult) =>
  korvane.StartListenToResult(interval, backend(variant), onResult || ((r) => out('result:' + r)), () => out('complete'));
`;

const rows = [
  {
    name: 'process.exit(0) from a timer',
    source: `listen(10, 'ok'); korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => { exitAt(); process.exit(0); }, 150);`,
    code: 0,
  },
  {
    name: 'process.exit(7) from a timer',
    source: `listen(10, 'ok'); korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => { exitAt(); process.exit(7); }, 150);`,
    code: 7,
  },
  {
    name: 'process.exit(5) inside the result callback',
    source: `listen(10, 'ok', () => { exitAt(); process.exit(5); }); korvane.CallAsyncFunction('emit', 'one', '');`,
    code: 5,
  },
  {
    name: 'process.exit() with process.exitCode 9',
    source: `listen(10, 'ok'); korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => { process.exitCode = 9; exitAt(); process.exit(); }, 150);`,
    code: 9,
  },
  {
    name: 'an uncaught exception from a timer',
    source: `listen(10, 'ok'); korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => { exitAt(); throw new Error('thrown from a timer'); }, 150);`,
    code: 1,
    stderr: /Error: thrown from a timer/,
  },
  {
    name: 'an uncaught exception inside the result callback',
    source: `listen(10, 'ok', () => { exitAt(); throw new Error('thrown from the result callback'); });
korvane.CallAsyncFunction('emit', 'one', '');`,
    code: 1,
    stderr: /Error: thrown from the result callback/,
  },
  {
    name: 'an unhandled rejection',
    source: `listen(10, 'ok'); korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => { exitAt(); Promise.reject(new Error('rejected while listening')); }, 150);`,
    code: 1,
    stderr: /Error: rejected while listening/,
  },
  {
    // The listener cannot end before the backend lets its poll go, and the
    // library must not be closed under it: the exit waits for the poll.
    name: 'process.exit(0) while a poll is blocked in the backend',
    source: `listen(10, 'ok'); korvane.CallAsyncFunction('poll_block', '1500', '');
whenTraced('poll blocked 1500', () => { exitAt(); process.exit(0); });`,
    code: 0,
    tracePolls: true,
    logBeforeFree: ['get Result from dll(10): unblocked', 'sent Result to js'],
  },
  {
    name: 'an uncaught exception while a poll is blocked in the backend',
    source: `listen(10, 'ok'); korvane.CallAsyncFunction('poll_block', '1500', '');
whenTraced('poll blocked 1500', () => { exitAt(); throw new Error('thrown during a blocked poll'); });`,
    code: 1,
    stderr: /Error: thrown during a blocked poll/,
    tracePolls: true,
  },
  {
    name: 'process.exit(0) during slow polls',
    source: `listen(0, 'slow_poll'); korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => { exitAt(); process.exit(0); }, 300);`,
    code: 0,
    lib: 'slow_poll',
    tracePolls: true,
  },
  {
    name: 'process.exit(0) during a 60 s pause',
    source: `listen(60000, 'ok'); korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => { exitAt(); process.exit(0); }, 150);`,
    code: 0,
  },
  {
    name: 'process.exit(3) while listening, library never opened',
    source: `listen(10, 'ok');
setTimeout(() => { exitAt(); process.exit(3); }, 150);`,
    code: 3,
    libraryOpen: false,
  },
  {
    // That listener's exception keeps the 'exit' listeners after it from
    // running; the exit must not hang on the one that ends the listener.
    name: "process.exit(3) with an earlier 'exit' listener that throws",
    source: `process.on('exit', () => { throw new Error('exit listener failed'); });
listen(10, 'ok'); korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => { exitAt(); process.exit(3); }, 150);`,
    code: 3,
    stderr: /Error: exit listener failed/,
  },
  {
    // Node ends the listener itself before it joins its pool, whatever the
    // application did to the 'exit' listeners (more such rows, with a
    // threaded backend, in exit-threaded.test.js).
    name: "process.exit(3) after process.removeAllListeners('exit'), library never opened",
    source: `listen(10, 'ok');
setTimeout(() => { process.removeAllListeners('exit'); exitAt(); process.exit(3); }, 150);`,
    code: 3,
    libraryOpen: false,
  },
  {
    name: "a stop in the application's own 'exit' listener",
    source: `process.on('exit', () => out('stop:' + korvane.StopListenToResult()));
listen(10, 'ok'); korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => { exitAt(); process.exit(0); }, 150);`,
    code: 0,
    stopped: true,
  },
  {
    name: 'the natural end after a stop',
    source: `listen(10, 'ok'); korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => { out('stop:' + korvane.StopListenToResult()); exitAt(); }, 150);`,
    code: 0,
    stopped: true,
  },
];

for (const pool of [undefined, '1']) {
  const suite = pool ? 'exit while listening, with a single pool thread' : 'exit while listening';
  describe(suite, { concurrency: 4 }, () => {
    for (const row of rows) {
      test(row.name, async (t) => {
        const env = {};
        if (pool) env.UV_THREADPOOL_SIZE = pool;
        if (row.tracePolls) env.KORVANE_FAKE_TRACE_POLLS = '1';
        const run = await runScenario(SETUP + row.source, { env, timeoutMs: 15000 });
        // A little after the child closed, so the latency errs high.
        const closedAt = Date.now();
        assertEnded(run, row);

        const exitAt = Number(printed(run, 'exitAt'));
        assert.ok(exitAt > 0, story(run));
        const latency = closedAt - exitAt;
        t.diagnostic(`ended ${latency} ms after it began to exit`);
        assert.ok(latency < 5000, `ended ${latency} ms after it began to exit`);

        const lib = libPath(row.lib || 'ok');
        if (row.libraryOpen === false) {
          assert.ok(!run.log.some((line) => line.startsWith('free ')), story(run));
          assert.deepEqual(run.trace, [], story(run));
          return;
        }
        if (row.stopped) {
          // The stop closed the library; nothing is left for the exit.
          assert.equal(printed(run, 'stop'), 'true', story(run));
          assert.deepEqual(run.log.slice(-3), ['start', `free ${lib}`, 'addon stopped listen '], story(run));
          assert.deepEqual(run.trace.slice(-2), ['stopAsyncEngine_CharStr', 'unload'], story(run));
          return;
        }
        // Closed at exit: its "free" line is the last the process logs, and
        // the engine is not stopped.
        assert.equal(run.log.at(-1), `free ${lib}`, story(run));
        assert.equal(run.log.filter((line) => line.startsWith('free ')).length, 1, story(run));
        assert.equal(run.trace.at(-1), 'unload', story(run));
        assert.ok(!run.trace.includes('stopAsyncEngine_CharStr'), story(run));
        assert.ok(!run.log.includes('addon stopped listen '), story(run));
        if (row.tracePolls) assertNoPollAcrossUnload(run.trace);
        if (row.logBeforeFree) {
          const at = run.log.indexOf(row.logBeforeFree[0]);
          assert.deepEqual(run.log.slice(at, at + row.logBeforeFree.length), row.logBeforeFree, story(run));
        }
      });
    }
  });
}

describe('a Worker that listens ends', { concurrency: 4 }, () => {
  // The add-on is loaded in the Worker only (it registers in one context
  // per process). The Worker posts its results and completion to the main
  // thread; `calls` are its backend calls, `inWorker` and `inMain` what each
  // side does next.
  const worker = (inWorker, inMain, calls = "korvane.CallAsyncFunction('emit', 'x', '');") => `'use strict';
${PRELUDE}
const { Worker } = require('node:worker_threads');
const w = new Worker(${JSON.stringify(`'use strict';
const korvane = require(${JSON.stringify(repo)});
const { parentPort } = require('node:worker_threads');
korvane.StartListenToResult(10, ${JSON.stringify(backendDir('ok'))}, (r) => parentPort.postMessage('result:' + r), () => parentPort.postMessage('complete'));
`)} + ${JSON.stringify(calls + inWorker)}, { eval: true });
w.on('message', (m) => out('worker ' + m));
w.on('error', (e) => out('worker error:' + e.message));
w.on('exit', (code) => out('worker exit:' + code));
${inMain}
`;
  const rows = [
    {
      name: 'by worker.terminate()',
      source: worker('', `w.once('message', () => setTimeout(() => w.terminate().then(() => setTimeout(() => out('main goes on'), 200)), 100));`),
      code: 0,
      stdout: ['worker result:x', 'worker exit:1', 'main goes on'],
    },
    {
      name: 'by worker.terminate() while a poll is blocked in the backend',
      source: worker(
        '',
        `whenTraced('poll blocked 800', () => w.terminate().then(() => out('terminated')));`,
        "korvane.CallAsyncFunction('poll_block', '800', ''); korvane.CallAsyncFunction('emit', 'x', '');",
      ),
      tracePolls: true,
      code: 0,
      // No result can come before the block ends; the Worker is gone by then.
      stdout: ['worker exit:1', 'terminated'],
    },
    {
      name: 'by process.exit(4) in the main thread',
      source: worker('', `w.once('message', () => setTimeout(() => process.exit(4), 100));`),
      code: 4,
      stdout: ['worker result:x'],
    },
    {
      name: 'by process.exit(2) in the Worker',
      source: worker(`setTimeout(() => process.exit(2), 200);`, ''),
      code: 0,
      stdout: ['worker result:x', 'worker exit:2'],
    },
    {
      name: 'by an uncaught exception in the Worker',
      source: worker(`setTimeout(() => { throw new Error('thrown in the Worker'); }, 200);`, ''),
      code: 0,
      stdout: ['worker result:x', 'worker error:thrown in the Worker', 'worker exit:1'],
    },
  ];

  for (const row of rows) {
    test(row.name, async () => {
      const env = row.tracePolls ? { KORVANE_FAKE_TRACE_POLLS: '1' } : {};
      const run = await runScenario(row.source, { preamble: false, env, timeoutMs: 15000 });
      assert.equal(run.timedOut, false, story(run));
      assert.equal(run.signal, null, story(run));
      assert.equal(run.code, row.code, story(run));
      assert.equal(run.stderr, '', story(run));
      assert.deepEqual(run.stdout.split('\n').filter(Boolean), row.stdout, story(run));
      // The add-on is unloaded with the Worker and closes the library then.
      assert.equal(run.log.at(-1), `free ${libPath('ok')}`, story(run));
      assert.equal(run.trace.at(-1), 'unload', story(run));
      assert.ok(!run.trace.includes('stopAsyncEngine_CharStr'), story(run));
      assertNoPollAcrossUnload(run.trace);
    });
  }
});
