'use strict';
// The ends of a process that listens, on each host with the Node-API build,
// against the backend whose engine thread runs in its code (the "threaded"
// fake): each child must end by itself, promptly, with its code (or the
// signal that kills it), the listener stopped by the end itself and the
// library closed as the last line of the log.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('../js/harness');
const { PRELUDE, libPath, lines, printed, assertEnded, story } = require('../js/listening');
const { slow } = require('../js/stress-common');
const { hosts, everyRun } = require('./hosts');

const FREE = `free ${libPath('threaded')}`;
const STOPPED_AT_EXIT = 'listener stopped at exit';

// `first(r)` runs at the first result, by when the engine thread runs;
// `exitAt` prints when the row begins to end.
const SETUP = `${PRELUDE}
const exitAt = () => out('exitAt:' + Date.now());
const listen = (first, next = () => {}) => {
  let seen = 0;
  return korvane.StartListenToResult(10, backend('threaded'), (r) => {
    out('result:' + r);
    if (++seen === 1) first(r); else next(r);
  }, () => out('complete'));
};
const call = (name, param) => korvane.CallAsyncFunction(name, param, '');
`;

const ROWS = [
  {
    name: 'process.exit(0) while listening',
    source: `listen(() => { exitAt(); process.exit(0); }); call('emit', 'a');`,
    code: 0,
    stdout: ['result:a'],
  },
  {
    name: 'process.exit(7) from a timer while listening',
    source: `listen(() => setTimeout(() => { exitAt(); process.exit(7); }, 50)); call('emit', 'a');`,
    code: 7,
    stdout: ['result:a'],
  },
  {
    name: 'an uncaught exception while listening',
    source: `listen(() => { exitAt(); throw new Error('thrown while listening'); }); call('emit', 'a');`,
    code: 1,
    // Bun writes "error: <message>" under the source line.
    stderr: /[Ee]rror: thrown while listening/,
    stdout: ['result:a'],
    // Deno tears the environment down before it exits (its cleanup hooks
    // run, as at a Worker's end), and the listener is stopped there.
    stoppedBy: { deno: 'stopping the listener at teardown' },
  },
  {
    // Nothing but the listener keeps the loop alive: ending it must not let
    // the JavaScript thread reach its own end and exit beside the backend's
    // thread.
    name: 'native exit(3) from a thread of the backend while listening',
    source: `listen(() => { exitAt(); call('exit_thread', '3'); }); call('emit', 'a');`,
    code: 3,
    stdout: ['result:a'],
    // exit() itself, on every host.
    exitsQuick: false,
  },
  {
    // A signal whose default is to go on: the listener keeps delivering,
    // and the later exit still stops it.
    name: 'SIGWINCH to itself: the listener goes on, then process.exit(3)',
    source: `listen(() => { out('kill:' + process.kill(process.pid, 'SIGWINCH')); call('emit', 'b'); },
  () => { exitAt(); process.exit(3); });
call('emit', 'a');`,
    code: 3,
    stdout: ['result:a', 'kill:true', 'result:b'],
  },
  {
    name: "SIGTERM with the application's handler, which calls process.exit(4)",
    source: `process.once('SIGTERM', () => { out('handled'); exitAt(); process.exit(4); });
listen(() => process.kill(process.pid, 'SIGTERM')); call('emit', 'a');`,
    code: 4,
    stdout: ['result:a', 'handled'],
  },
  {
    // No handler: the signal kills the process, and nothing runs after it.
    name: 'SIGTERM without a handler kills the process',
    source: `listen(() => { exitAt(); process.kill(process.pid, 'SIGTERM'); }); call('emit', 'a');`,
    signal: 'SIGTERM',
    stdout: ['result:a'],
  },
];

for (const host of hosts()) {
  describe(host.label, { concurrency: 4 }, () => {
    for (const row of ROWS) {
      test(row.name, () =>
        everyRun(async () => {
          const run = await runScenario(SETUP + row.source, { host, timeoutMs: 15000 * slow });
          const latency = Date.now() - Number(printed(run, 'exitAt'));
          assert.ok(Number.isFinite(latency), story(run));
          assert.ok(latency < 2000 * slow, `ended ${latency} ms after it began to exit\n${story(run)}`);
          assert.deepEqual(lines(run).filter((line) => !line.startsWith('exitAt:')), row.stdout, story(run));
          if (row.signal) {
            assert.deepEqual([run.timedOut, run.code, run.signal, run.stderr], [false, null, row.signal, ''], story(run));
            assert.ok(!run.log.includes(STOPPED_AT_EXIT), story(run));
            return;
          }
          assertEnded(run, row);
          // The listener's own lines fall wherever its thread got to.
          const log = run.log.filter((line) => line !== 'sent Result to js' && !line.startsWith('get Result from dll'));
          assert.deepEqual(log.slice(-2), [row.stoppedBy?.[host.name] ?? STOPPED_AT_EXIT, FREE], story(run));
          assert.equal(run.log.filter((line) => line.startsWith('free ')).length, 1, story(run));
          // The library's destructor runs at the process's end, and the engine
          // is stopped only by a stop. Bun ends its process.exit() and an
          // uncaught exception with quick_exit(), which runs no library's
          // destructor; the exit's own steps run among its handlers.
          const quickExit = host.name === 'bun' && row.exitsQuick !== false;
          assert.equal(run.trace.at(-1), quickExit ? 'engine started' : 'unload', story(run));
          assert.ok(!run.trace.includes('engine stopped'), story(run));
        }));
    }
  });
}

