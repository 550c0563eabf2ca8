'use strict';
// Signals a process sends to itself with process.kill(): the host runs its
// exit hooks before it sends one that JavaScript does not handle, yet most
// of them let the process go on. Nothing of Korvane's may change then: the
// listener keeps delivering, and every later end (process.exit, an uncaught
// exception, an unhandled rejection) still stops it. Each row is a child
// that must end by itself, with its code and no signal.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { BINDING, runScenario } = require('./harness');
const { PRELUDE, libPath, lines, assertEnded, story } = require('./listening');

const FREE = `free ${libPath('threaded')}`;
const STOPPED_AT_EXIT = 'listener stopped at exit';
const SET_AGAIN = 'a signal to this process ran the exit hooks: set again, the listener goes on';

// `afterKill(r)` runs at the first result, right after the signal; `next(r)`
// at each later one.
const SETUP = `${PRELUDE}
const listen = (onResult) => korvane.StartListenToResult(10, backend('threaded'), (r) => { out('result:' + r); onResult(r); }, () => out('complete'));
const call = (name, param) => korvane.CallAsyncFunction(name, param, '');
const signalled = (signal, afterKill, next = () => {}) => {
  let seen = 0;
  listen((r) => {
    if (++seen > 1) return next(r);
    out('kill:' + process.kill(process.pid, signal));
    afterKill(r);
  });
  call('emit', 'a');
};
`;

// The signals that do not end a Node process. SIGUSR1 without a handler of
// JavaScript opens the host's inspector (on a port of its own here), which
// says so unless the process is gone first.
const signals = [
  { signal: 'SIGWINCH' },
  { signal: 'SIGCHLD' },
  { signal: 'SIGCONT' },
  { signal: 'SIGURG' },
  { signal: 'SIGPIPE' },
  { signal: 'SIGUSR1', env: { NODE_OPTIONS: '--inspect-port=0' }, stderr: /^$|^Debugger listening on/ },
];

// What each row does after the signal, and how the child must end.
const followUps = [
  {
    name: 'the listener goes on, then process.exit(3)',
    source: (signal) => `signalled('${signal}', () => call('emit', 'b'), () => process.exit(3));`,
    code: 3,
    stdout: ['result:a', 'kill:true', 'result:b'],
  },
  {
    name: 'process.exit(5) in the same synchronous tick',
    sameTick: true,
    source: (signal) => `signalled('${signal}', () => process.exit(5));`,
    code: 5,
    stdout: ['result:a', 'kill:true'],
  },
];

const rows = [];
for (const { signal, env, stderr } of signals) {
  for (const followUp of followUps) {
    // Node itself aborts now and then when process.exit() comes in the tick
    // that sent it SIGUSR1, while its inspector starts (1 in 400 loaded runs
    // of a bare script, with no add-on): a row that cannot be deterministic.
    if (signal === 'SIGUSR1' && followUp.sameTick) continue;
    rows.push({ ...followUp, name: `${signal}: ${followUp.name}`, source: followUp.source(signal), env, stderr });
  }
}
rows.push(
  {
    // The listener that the host would never stop: its poll held the pool's
    // join at exit for good.
    name: 'SIGWINCH: a new listener after the signal, then process.exit(4)',
    source: `signalled('SIGWINCH', () => { listen(() => process.exit(4)); call('emit', 'b'); });`,
    code: 4,
    // The first listener ends as the new one replaces it.
    stdout: ['result:a', 'kill:true', 'complete', 'result:b'],
  },
  {
    name: 'SIGWINCH twice: an uncaught exception',
    source: `signalled('SIGWINCH', () => { process.kill(process.pid, 'SIGWINCH'); call('emit', 'b'); }, () => { throw new Error('thrown after two signals'); });`,
    code: 1,
    stderr: /Error: thrown after two signals/,
    stdout: ['result:a', 'kill:true', 'result:b'],
    setAgain: 2,
  },
  {
    name: 'SIGWINCH: an unhandled rejection',
    source: `signalled('SIGWINCH', () => call('emit', 'b'), () => Promise.reject(new Error('rejected after a signal')));`,
    code: 1,
    stderr: /Error: rejected after a signal/,
    stdout: ['result:a', 'kill:true', 'result:b'],
  },
  {
    // JavaScript handles it, so the host runs no exit hook: as before.
    name: 'SIGUSR1 with a handler of JavaScript: the listener goes on, then process.exit(3)',
    source: `process.on('SIGUSR1', () => { out('handled'); call('emit', 'b'); });
signalled('SIGUSR1', () => {}, () => process.exit(3));`,
    code: 3,
    stdout: ['result:a', 'kill:true', 'handled', 'result:b'],
    setAgain: 0,
  },
);

describe('a signal the process sends to itself', { concurrency: 4 }, () => {
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(SETUP + row.source, { env: row.env, timeoutMs: 15000 });
      assertEnded(run, row);
      assert.deepEqual(lines(run), row.stdout, story(run));
      // The Node-API build sets no exit hook, so there is none to set again.
      const setAgain = BINDING === 'napi' ? 0 : (row.setAgain ?? 1);
      assert.equal(run.log.filter((line) => line === SET_AGAIN).length, setAgain, story(run));
      // Stopped by the end itself, and the library closed as the last act.
      assert.deepEqual(run.log.slice(-2), [STOPPED_AT_EXIT, FREE], story(run));
      assert.ok(!run.trace.includes('engine stopped'), story(run));
    });
  }
});
