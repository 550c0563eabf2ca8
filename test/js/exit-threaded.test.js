'use strict';
// Every way a process can end with a backend loaded whose engine thread runs
// in its code until stopAsyncEngine_CharStr ends it (the "threaded" fake, a
// plain C library that a close would really unmap). Each row runs several
// times in fresh processes; every run must end by itself, promptly, with
// its code and no signal, and close the library where the row says.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { BINDING, runScenario, backendDir, repo } = require('./harness');
const { PRELUDE, libPath, printed, assertInOrder, assertEnded, story } = require('./listening');
const { scale, slow, runMany, percentile } = require('./stress-common');

const FREE = `free ${libPath('threaded')}`;
const STOPPED_AT_EXIT = 'listener stopped at exit';

// `first(result)` runs at the first result, by when the engine runs; `exitAt`
// prints when the row begins to end.
const SETUP = `${PRELUDE}
const exitAt = () => out('exitAt:' + Date.now());
const listen = (first) => {
  let seen = 0;
  return korvane.StartListenToResult(10, backend('threaded'), (r) => {
    out('result:' + r);
    if (++seen === 1 && first) first(r);
  }, () => out('complete'));
};
const call = (name, param) => korvane.CallAsyncFunction(name, param, '');
const stopAndCallAgain = () => { out('stop:' + korvane.StopListenToResult()); call('emit', 'again'); };
const libcExit = (code) => {
  const koffi = require(require.resolve('koffi', { paths: [${JSON.stringify(repo)}] }));
  koffi.load('libc.so.6').func('void exit(int)')(code);
};
`;

// log: the messages the log must end with. engineStopped: whether the
// engine was stopped before the end (only a stop does that).
const rows = [
  {
    name: 'process.exit(0) while listening',
    source: `listen(() => { exitAt(); process.exit(0); }); call('emit', 'a');`,
    code: 0,
    log: [STOPPED_AT_EXIT, FREE],
  },
  {
    name: 'an uncaught exception while listening',
    source: `listen(() => { exitAt(); throw new Error('thrown while listening'); }); call('emit', 'a');`,
    code: 1,
    stderr: /Error: thrown while listening/,
    log: [STOPPED_AT_EXIT, FREE],
  },
  {
    name: 'an unhandled rejection while listening',
    source: `listen(() => { exitAt(); Promise.reject(new Error('rejected while listening')); }); call('emit', 'a');`,
    code: 1,
    stderr: /Error: rejected while listening/,
    log: [STOPPED_AT_EXIT, FREE],
  },
  {
    name: 'process.exit(4) after a stop and a new call (engine running, no listener)',
    source: `listen(() => { stopAndCallAgain(); setTimeout(() => { exitAt(); process.exit(4); }, 50); }); call('emit', 'a');`,
    code: 4,
    log: ['end call func emit', FREE],
    engineStopped: true,
    engineRunsAtEnd: true,
  },
  {
    name: 'the natural end after a stop and a new call (engine running, no listener)',
    source: `listen(() => { stopAndCallAgain(); exitAt(); }); call('emit', 'a');`,
    code: 0,
    log: ['end call func emit', FREE],
    engineStopped: true,
    engineRunsAtEnd: true,
  },
  {
    name: 'the natural end after a stop',
    source: `listen(() => { out('stop:' + korvane.StopListenToResult()); exitAt(); }); call('emit', 'a');`,
    code: 0,
    log: ['start', FREE, 'addon stopped listen '],
    engineStopped: true,
  },
  {
    name: 'native exit(3) inside an export, on the JavaScript thread',
    source: `listen(() => { exitAt(); call('exit_here', '3'); }); call('emit', 'a');`,
    code: 3,
    log: ['begin call func exit_here paramLen(1), callback()', STOPPED_AT_EXIT, FREE],
  },
  {
    name: 'native exit(6) from another add-on, on the JavaScript thread',
    hostTasks: true,
    source: `listen(() => { exitAt(); libcExit(6); }); call('emit', 'a');`,
    code: 6,
    log: [STOPPED_AT_EXIT, FREE],
  },
  {
    // Nothing but the listener keeps the loop alive: ending it must not let
    // the JavaScript thread reach its own end and exit at once with the
    // backend's thread.
    name: 'native exit(3) from a thread of the backend while listening',
    source: `listen(() => { exitAt(); call('exit_thread', '3'); }); call('emit', 'a');`,
    code: 3,
    offMainThread: true,
    log: [STOPPED_AT_EXIT, FREE],
  },
  {
    name: 'native exit(5) from a thread of the backend after a stop and a new call',
    source: `listen(() => { stopAndCallAgain(); exitAt(); call('exit_thread', '5'); setTimeout(() => {}, 5000); });
call('emit', 'a');`,
    code: 5,
    offMainThread: true,
    log: ['end call func exit_thread', FREE],
    engineStopped: true,
    engineRunsAtEnd: true,
  },
  {
    // The JavaScript thread comes back from the export while the exit
    // handlers and the static destructors run (the library's destructor
    // holds the end up): what it touches then must still be there, and no
    // JavaScript runs on beside the exit.
    name: "a backend thread's exit(6) while the JavaScript thread is inside a backend export",
    source: `listen(() => { exitAt(); out('code:' + korvane.call('call_block_exit', '6')); }); call('emit', 'a');`,
    code: 6,
    offMainThread: true,
    log: [STOPPED_AT_EXIT, FREE],
    // Where the call's own last line falls depends on when it returned.
    looseLines: ['end call func call_block_exit'],
    notInStdout: 'code:',
    traceInOrder: ['call blocked', 'exit on a thread of the backend', 'call returns', 'unload'],
  },
  {
    // Node's pool shutdown would join the very thread that exits and abort:
    // the module ends the process itself, with the code asked for.
    name: "native exit(7) inside a poll, on the listener's thread",
    source: `listen(() => { exitAt(); call('exit_in_poll', '7'); }); call('emit', 'a');`,
    code: 7,
    log: ['end call func exit_in_poll', 'exit(7) called inside a poll, ending the process here', FREE],
    // Ended with _exit(): no library destructor runs after that.
    unloadTraced: false,
  },
  {
    // The host's pool shutdown would join the stop round's own thread.
    name: 'native exit(5) inside the engine stop of a stop with a callback',
    source: `listen(() => { call('exit_in_stop', '5'); exitAt(); korvane.StopListenToResult(() => out('stopped')); });
call('emit', 'a');`,
    code: 5,
    log: ['start', 'exit(5) called inside the engine stop, ending the process here', FREE],
    unloadTraced: false,
  },
  {
    name: 'native exit(5) inside the engine stop of a blocking stop',
    source: `listen(() => { call('exit_in_stop', '5'); exitAt(); korvane.StopListenToResult(); }); call('emit', 'a');`,
    code: 5,
    log: ['start', FREE],
  },
  {
    // The round's engine stop waits for the very thread that exits: the
    // exit cannot wait for the round.
    name: "a backend thread's exit(6) while a stop with a callback joins that thread",
    source: `listen(() => { call('engine_exit_in_stop', '6'); exitAt(); korvane.StopListenToResult(() => out('stopped')); });
call('emit', 'a');`,
    code: 6,
    offMainThread: true,
    log: ['start', 'exit(6) while the engine stop does not end, ending the process here', FREE],
    unloadTraced: false,
  },
  {
    name: "a backend thread's exit(6) while a blocking stop joins that thread",
    source: `listen(() => { call('engine_exit_in_stop', '6'); exitAt(); korvane.StopListenToResult(); }); call('emit', 'a');`,
    code: 6,
    offMainThread: true,
    log: ['start', FREE],
  },
  {
    // The exit ends the listener that the stop waits for: the JavaScript
    // thread must not go on with the stop beside the exit.
    name: "a backend thread's exit(7) while a blocking stop waits for the listener",
    source: `listen(() => { call('poll_block_exit', '7');
  whenTraced('poll blocked', () => { exitAt(); out('stop:' + korvane.StopListenToResult()); }); });
call('emit', 'a');`,
    code: 7,
    offMainThread: true,
    log: [STOPPED_AT_EXIT, FREE],
    notInLog: 'addon stopped listen ',
  },
  {
    name: "a backend thread's exit(7) while a start waits for the listener it replaces",
    source: `listen(() => { call('poll_block_exit', '7');
  whenTraced('poll blocked', () => { exitAt(); out('late:' + korvane.StartListenToResult(10, backend('threaded'), () => {}, () => {})); }); });
call('emit', 'a');`,
    code: 7,
    offMainThread: true,
    log: [STOPPED_AT_EXIT, FREE],
    notInLog: 'begin listen to dll at interval of 10 ms',
    notInLogAfter: 'stopping the running listener first',
  },
  {
    // Node ends the listener itself before it joins its pool, whatever the
    // application did to the 'exit' listeners.
    name: "process.exit(3) after process.removeAllListeners('exit')",
    source: `listen(() => { process.removeAllListeners('exit'); exitAt(); process.exit(3); }); call('emit', 'a');`,
    code: 3,
    log: [STOPPED_AT_EXIT, FREE],
  },
  {
    name: "process.exit(3) with a prepended 'exit' listener that throws",
    source: `process.prependListener('exit', () => { throw new Error('first exit listener failed'); });
listen(() => { exitAt(); process.exit(3); }); call('emit', 'a');`,
    code: 3,
    stderr: /Error: first exit listener failed/,
    log: [STOPPED_AT_EXIT, FREE],
  },
  {
    name: "a listener started in a later 'exit' listener, then process.exit(2)",
    source: `listen(() => {
  process.on('exit', () => { out('late:' + listen()); call('emit', 'late'); });
  exitAt(); process.exit(2);
}); call('emit', 'a');`,
    code: 2,
    // Node's own end stops the listener after every 'exit' listener has run.
    log: ['begin call func emit paramLen(4), callback()', 'end call func emit', STOPPED_AT_EXIT, FREE],
    logInOrder: ['dir path: ' + backendDir('threaded'), 'process is exiting, not listening'],
  },
  {
    name: "the first listener started in an 'exit' listener, at the natural end",
    source: `process.on('exit', () => { out('late:' + listen()); call('emit', 'late'); }); exitAt();`,
    code: 0,
    log: ['begin call func emit paramLen(4), callback()', 'end call func emit', FREE],
    logInOrder: ['dir path: ' + backendDir('threaded'), 'process is exiting, not listening'],
  },
  {
    name: 'a Worker that listens ends by terminate()',
    inWorker: true,
    source: `const { Worker } = require('node:worker_threads');
const w = new Worker(${JSON.stringify(`const korvane = require(${JSON.stringify(repo)});
const { parentPort } = require('node:worker_threads');
korvane.StartListenToResult(10, ${JSON.stringify(backendDir('threaded'))},
  (r) => parentPort.postMessage(r), () => {});
korvane.CallAsyncFunction('emit', 'a', '');`)}, { eval: true });
w.once('message', () => w.terminate().then(() => { out('terminated'); exitAt(); }));`,
    code: 0,
    log: [FREE],
  },
  {
    // The host's platform threads must not run on through the exit, which
    // destroys what their tasks use (a young-generation GC just before it
    // leaves such tasks behind).
    name: "another add-on's native exit(6) on the main thread while a Worker listens",
    inWorker: true,
    hostTasks: true,
    source: `const { Worker } = require('node:worker_threads');
require('node:v8').setFlagsFromString('--expose-gc');
const gc = require('node:vm').runInNewContext('gc');
const libcExit = require(require.resolve('koffi', { paths: [${JSON.stringify(repo)}] })).load('libc.so.6').func('void exit(int)');
const w = new Worker(${JSON.stringify(`const korvane = require(${JSON.stringify(repo)});
const { parentPort } = require('node:worker_threads');
korvane.StartListenToResult(10, ${JSON.stringify(backendDir('threaded'))},
  (r) => parentPort.postMessage(r), () => {});
korvane.CallAsyncFunction('emit', 'a', '');`)}, { eval: true });
w.once('message', () => { exitAt(); gc({ type: 'minor' }); libcExit(6); });`,
    code: 6,
    log: [STOPPED_AT_EXIT, FREE],
  },
  {
    name: 'a Worker that listens ends by process.exit(2) in it',
    inWorker: true,
    source: `const { Worker } = require('node:worker_threads');
const w = new Worker(${JSON.stringify(`const korvane = require(${JSON.stringify(repo)});
korvane.StartListenToResult(10, ${JSON.stringify(backendDir('threaded'))},
  () => process.exit(2), () => {});
korvane.CallAsyncFunction('emit', 'a', '');`)}, { eval: true });
w.on('exit', (code) => { out('worker exit:' + code); exitAt(); });`,
    code: 0,
    log: [FREE],
  },
];

// LeakSanitizer's own exit-time check, when exit() runs on a thread other
// than the main one, ends the process with the sanitizer's exit code instead
// of the one asked for: those rows run without it.
const sanitizerEnv = (row) =>
  row.offMainThread && process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS.replace(/detect_leaks=1/, 'detect_leaks=0') } : {};

describe('exit with a backend whose engine thread runs', { concurrency: 4 }, () => {
  // Another add-on's exit() on the JavaScript thread ends cleanly only once
  // the host's platform threads have finished their tasks, which the NAN
  // build sees to and Node-API gives no way to: under the Node-API build it
  // ends now and then with Node's own SIGSEGV, as it does without Korvane
  // (docs/exit.md).
  const hostTasksSkip = BINDING === 'napi' && "the Node-API build cannot settle the host's platform threads";
  for (const row of rows) {
    test(`${row.name}, ${scale.exitPathRuns} runs`, { skip: row.hostTasks && hostTasksSkip }, async (t) => {
      const runs = await runMany(scale.exitPathRuns, async () => {
        // The add-on registers in one context per process: a Worker row
        // must not load it in the main thread.
        const source = row.inWorker ? `'use strict';\n${PRELUDE}\nconst exitAt = () => out('exitAt:' + Date.now());\n${row.source}` : SETUP + row.source;
        const run = await runScenario(source, { timeoutMs: 15000 * slow, preamble: !row.inWorker, env: sanitizerEnv(row) });
        // Read after the child closed, so the latency errs high.
        run.latencyMs = Date.now() - Number(printed(run, 'exitAt'));
        return run;
      });
      for (const run of runs) {
        assert.equal(run.timedOut, false, story(run));
        // The listener's own lines fall wherever its thread got to.
        const loose = new Set(row.looseLines ?? []);
        const log = run.log.filter((line) => line !== 'sent Result to js' && !line.startsWith('get Result from dll') && !loose.has(line));
        assertEnded(run, row);
        assert.ok(Number.isFinite(run.latencyMs), story(run));
        assert.ok(run.latencyMs < 2000 * slow, `ended ${run.latencyMs} ms after it began to exit\n${story(run)}`);
        assert.deepEqual(log.slice(-row.log.length), row.log, story(run));
        // A stop closes the library once; a library opened again after it
        // is closed once more at the end.
        assert.equal(run.log.filter((line) => line.startsWith('free ')).length, row.engineRunsAtEnd ? 2 : 1, story(run));
        // The library's own destructor runs at the process's end, never at
        // a close, and its engine is stopped only by a stop.
        if (row.unloadTraced !== false) assert.equal(run.trace.at(-1), 'unload', story(run));
        if (row.logInOrder) assertInOrder(run.log, row.logInOrder, 'log');
        if (row.notInStdout) assert.ok(!run.stdout.includes(row.notInStdout), story(run));
        if (row.traceInOrder) assertInOrder(run.trace, row.traceInOrder, 'trace');
        if (row.notInLog) {
          const from = row.notInLogAfter ? run.log.indexOf(row.notInLogAfter) : 0;
          assert.ok(!run.log.slice(Math.max(from, 0)).includes(row.notInLog), story(run));
        }
        assert.equal(run.trace.filter((line) => line === 'load').length, 1, story(run));
        assert.equal(run.trace.includes('engine stopped'), Boolean(row.engineStopped), story(run));
      }
      const ms = runs.map((run) => run.latencyMs);
      t.diagnostic(`${row.name}: ${runs.length} runs, 0 hangs, 0 signals; ends ${percentile(ms, 50)} ms (p50), ` +
        `${Math.max(...ms)} ms (max) after the exit began`);
    });
  }
});

// A backend thread's exit() while listening waits for the listener and for
// each of the host's task threads; the fixture times its exit handlers, from
// the exit() to the last of them. Waiting for one thread too many would wait
// out the host threads' 1 s, every time.
test(`a backend thread's exit(3) while listening ends the process promptly with its code, ${scale.exitPathRuns} runs`, async (t) => {
  const runs = await runMany(scale.exitPathRuns, () =>
    runScenario(`${SETUP}listen(() => call('exit_thread_timed', '3')); call('emit', 'a');`, {
      timeoutMs: 15000 * slow,
      env: sanitizerEnv({ offMainThread: true }),
    }),
  );
  const took = [];
  for (const run of runs) {
    assertEnded(run, { code: 3 });
    const timed = run.trace.map((line) => /^exit handlers took (\d+) ms$/.exec(line)).find(Boolean);
    assert.ok(timed, story(run));
    took.push(Number(timed[1]));
    assert.ok(took.at(-1) < 500 * slow, `the exit handlers took ${timed[1]} ms\n${story(run)}`);
    assert.deepEqual(run.log.slice(-2), [STOPPED_AT_EXIT, FREE], story(run));
  }
  t.diagnostic(`${runs.length} runs: the exit handlers took ${percentile(took, 50)} ms (p50), ${Math.max(...took)} ms (max)`);
});

// Opened again after a stop, the backend is the very instance that was
// registered: its folder and counts are still there, and it is not told
// them again.
test('a backend closed at a stop and opened again keeps its registration state', async () => {
  const run = await runScenario(`${SETUP}
let round = 0;
const next = () => {
  if (++round > 2) return;
  listen((r) => {
    out('info:' + r);
    korvane.StopListenToResult();
    setTimeout(next, 10);
  });
  call('info', '');
};
next();
`);
  assert.equal(run.code, 0, story(run));
  const infos = run.stdout.split('\n').filter((line) => line.startsWith('info:')).map((line) => JSON.parse(line.slice(5)));
  const registered = { loads: 1, setDllDirectory: 1, startSaving: 1, folder: require('node:path').dirname(libPath('threaded')), engine: 1 };
  assert.deepEqual(infos, [registered, registered], story(run));
  assert.equal(run.log.filter((line) => line.startsWith('Load DLL successful')).length, 2, story(run));
  assert.equal(run.log.filter((line) => line.startsWith('notify folder path: ')).length, 1, story(run));
});
