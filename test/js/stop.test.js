'use strict';
// StopListenToResult: the handshake with the listener, what it leaves in the
// log and the backend, what JS sees afterwards, and stops with no listener.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { BINDING, runScenario, backendDir } = require('./harness');
const { PRELUDE, libPath, lines, printed, assertInOrder, story } = require('./listening');

const OK = libPath('ok');

// Prints the story of one listener; `stop()` prints what the stop returned
// and how long it blocked.
const LISTENER = `${PRELUDE}
let stopped = false;
let completed = false;
const onResult = (...args) => {
  if (completed) out('result after completion');
  out('result:' + JSON.stringify(args));
  if (typeof onResultHook === 'function') onResultHook(args[0]);
};
const onComplete = (...args) => {
  completed = true;
  out('complete:' + args.length + (stopped ? ':after stop' : ':before stop'));
};
const stop = () => {
  const t = now();
  const r = korvane.StopListenToResult();
  const took = ms(t);
  stopped = true;
  out('stop:' + typeof r + ':' + r);
  out('stopMs:' + took);
};
`;

// What the stop of an open library adds to the log, last of all.
const STOP_TAIL = ['start', `free ${OK}`, 'addon stopped listen '];

function storyLines(run) {
  return lines(run).filter((line) => !line.startsWith('stopMs:'));
}

describe('stopping a running listener', { concurrency: 4 }, () => {
  const rows = [
    {
      name: 'after a result',
      source: `var onResultHook = (r) => { if (r === 'one') setTimeout(stop, 50); };
korvane.StartListenToResult(10, backend('ok'), onResult, onComplete);
korvane.CallAsyncFunction('emit', 'one', 'cb');`,
      stdout: ['result:["one"]', 'stop:string:true', 'complete:0:after stop'],
    },
    {
      name: 'from inside the result callback',
      source: `var onResultHook = () => { stop(); out('callback returned'); };
korvane.StartListenToResult(10, backend('ok'), onResult, onComplete);
korvane.CallAsyncFunction('emit', 'one', 'cb');`,
      stdout: ['result:["one"]', 'stop:string:true', 'callback returned', 'complete:0:after stop'],
    },
    {
      // The listener may not have begun its run yet; it must still end.
      name: 'in the same turn as the start',
      source: `korvane.StartListenToResult(10, backend('ok'), onResult, onComplete);
korvane.CallAsyncFunction('noop', '', 'cb');
stop();
Promise.resolve().then(() => out('microtask after stop'));`,
      stdout: ['stop:string:true', 'microtask after stop', 'complete:0:after stop'],
    },
    {
      // The listener holds the only pool thread; a file read queued behind
      // it can only run once the stop has freed that thread.
      name: 'with a single pool thread, a file read queued behind the listener',
      env: { UV_THREADPOOL_SIZE: '1' },
      source: `var onResultHook = (r) => { if (r === 'one') setTimeout(stop, 100); };
korvane.StartListenToResult(10, backend('ok'), onResult, onComplete);
korvane.CallAsyncFunction('emit', 'one', 'cb');
require('node:fs').readFile(__filename, (error) => out('read:' + (error ? error.code : 'ok') + (stopped ? ':after stop' : ':before stop')));`,
      ...(BINDING === 'nan'
        ? { stdout: ['result:["one"]', 'stop:string:true', 'complete:0:after stop', 'read:ok:after stop'], unordered: ['complete:0:after stop', 'read:ok:after stop'] }
        : // The Node-API listener polls on a thread of its own: the read runs
          // before the stop, beside the result.
          { stdout: ['result:["one"]', 'stop:string:true', 'complete:0:after stop'], anywhere: ['read:ok:before stop'] }),
    },
  ];

  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(LISTENER + row.source, { env: row.env, timeoutMs: 15000 });
      assert.equal(run.timedOut, false, story(run));
      assert.equal(run.signal, null, story(run));
      assert.equal(run.code, 0, story(run));
      assert.equal(run.stderr, '', story(run));

      if (row.anywhere) {
        const got = storyLines(run);
        for (const line of row.anywhere) assert.equal(got.filter((one) => one === line).length, 1, story(run));
        assert.deepEqual(got.filter((line) => !row.anywhere.includes(line)), row.stdout, story(run));
      } else if (row.unordered) {
        // Two completions from the pool in either order, after the rest.
        const got = storyLines(run);
        const head = row.stdout.filter((line) => !row.unordered.includes(line));
        assert.deepEqual(got.slice(0, head.length), head, story(run));
        assert.deepEqual(got.slice(head.length).sort(), [...row.unordered].sort(), story(run));
      } else {
        assert.deepEqual(storyLines(run), row.stdout, story(run));
      }
      assert.ok(Number(printed(run, 'stopMs')) >= 30, `stop returned after ${printed(run, 'stopMs')} ms`);

      // The engine is stopped and the library closed before the stop
      // returns, and nothing is logged after it.
      assert.deepEqual(run.log.slice(-3), STOP_TAIL, story(run));
      assert.deepEqual(run.trace.slice(-2), ['stopAsyncEngine_CharStr', 'unload'], story(run));
      assert.equal(run.trace.filter((line) => line === 'unload').length, 1, story(run));
    });
  }
});

test('a result the listener sends while the stop waits reaches JS before the completion', async () => {
  // The stop comes while a poll is blocked in the backend; the poll then
  // brings "unblocked", and the listener acknowledges only after sending it.
  const run = await runScenario(
    `${LISTENER}
korvane.StartListenToResult(10, backend('ok'), onResult, onComplete);
korvane.CallAsyncFunction('poll_block', '1000', 'cb');
whenTraced('poll blocked 1000', stop);
`,
    { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 },
  );
  assert.equal(run.code, 0, story(run));
  assert.equal(run.signal, null, story(run));
  assert.deepEqual(storyLines(run), ['stop:string:true', 'result:["unblocked"]', 'complete:0:after stop'], story(run));
  assert.deepEqual(
    run.log.slice(-5),
    ['get Result from dll(10): unblocked', 'sent Result to js', ...STOP_TAIL],
    story(run),
  );
  // The blocked poll returned before the engine was stopped.
  assertInOrder(run.trace, ['poll blocked 1000', 'poll returned', 'stopAsyncEngine_CharStr', 'unload'], 'trace');
  assert.equal(run.trace.at(-1), 'unload', story(run));
  assert.ok(Number(printed(run, 'stopMs')) >= 30, story(run));
});

describe('a stop cuts a long pause short', { concurrency: 2 }, () => {
  for (const interval of [60000, 4294967]) {
    test(`interval ${interval} ms`, async () => {
      // The listener's first poll comes before or after the library opens
      // and finds nothing; then it pauses until the stop.
      const run = await runScenario(
        `${LISTENER}
korvane.StartListenToResult(${interval}, backend('ok'), onResult, onComplete);
korvane.CallAsyncFunction('noop', '', 'cb');
setTimeout(stop, 200);
`,
        { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 },
      );
      assert.equal(run.timedOut, false, story(run));
      assert.equal(run.code, 0, story(run));
      assert.deepEqual(storyLines(run), ['stop:string:true', 'complete:0:after stop'], story(run));
      const took = Number(printed(run, 'stopMs'));
      assert.ok(took >= 30 && took < 5000, `stop took ${took} ms\n${story(run)}`);
      assert.ok(run.trace.filter((line) => line === 'poll').length <= 1, story(run));
      assert.deepEqual(run.log.slice(-3), STOP_TAIL, story(run));
    });
  }
});

test('every stop of a listener woken from its pause blocks at least 30 ms', async () => {
  // A listener cut out of its pause ends within microseconds; the stop must
  // still take its 30 ms, however early the acknowledgement comes.
  const run = await runScenario(
    `${PRELUDE}
const times = [];
const cycle = (i) => {
  if (i === 40) return out('times:' + JSON.stringify(times));
  korvane.StartListenToResult(60000, backend('ok'), () => {}, () => cycle(i + 1));
  setTimeout(() => {
    const t = now();
    korvane.StopListenToResult();
    times.push(ms(t));
  }, 20);
};
cycle(0);
`,
    { timeoutMs: 30000 },
  );
  assert.equal(run.code, 0, story(run));
  const times = JSON.parse(printed(run, 'times'));
  assert.equal(times.length, 40, story(run));
  const wrong = times.filter((took) => !(took >= 30 && took < 5000));
  assert.deepEqual(wrong, [], `stops outside 30 ms .. 5 s: ${wrong.join(', ')}`);
});

test('after a stop a new listener gets the results; the library is reopened without registering again', async () => {
  const run = await runScenario(
    `${PRELUDE}
const cycle = (i) => {
  if (i === 3) return;
  let completed = false;
  korvane.StartListenToResult(10, backend('ok'), (r) => {
    out('listener ' + i + ' result:' + r + (completed ? ' after completion' : ''));
    out('listener ' + i + ' stop:' + korvane.StopListenToResult());
    cycle(i + 1);
  }, () => { completed = true; out('listener ' + i + ' complete'); });
  korvane.CallAsyncFunction('emit', 'r' + i, 'cb');
};
cycle(0);
`,
    { timeoutMs: 15000 },
  );
  assert.equal(run.code, 0, story(run));
  assert.equal(run.signal, null, story(run));
  const got = lines(run);
  for (let i = 0; i < 3; i += 1) {
    // Each listener sees its own result only, then its completion.
    assert.deepEqual(
      got.filter((line) => line.startsWith(`listener ${i} `)),
      [`listener ${i} result:r${i}`, `listener ${i} stop:true`, `listener ${i} complete`],
      story(run),
    );
  }
  const folder = backendDir('ok');
  assert.deepEqual(
    run.trace,
    [
      'load',
      `setDllDirectory ${folder}`,
      'startSavingExecuteResult_CharStr',
      'callAsyncFunction_CharStr emit|r0|cb',
      'stopAsyncEngine_CharStr',
      'callAsyncFunction_CharStr emit|r1|cb',
      'stopAsyncEngine_CharStr',
      'callAsyncFunction_CharStr emit|r2|cb',
      'stopAsyncEngine_CharStr',
      'unload',
    ],
    story(run),
  );
  // A reopening logs the load and nothing of the registration.
  const listen = ['begin listen to dll at interval of 10 ms', `dir path: ${folder}`];
  const again = (i) => [
    ...listen,
    `try load dll :${OK}`,
    'Load DLL successful ',
    `begin call func emit paramLen(2), callback(cb)`,
    `end call func emit`,
    `get Result from dll(3): r${i}`,
    'sent Result to js',
    ...STOP_TAIL,
  ];
  assert.deepEqual(
    run.log,
    [
      ...listen,
      `try load dll :${OK}`,
      'Load DLL successful ',
      `notify folder path: ${folder}`,
      'start',
      'begin call func emit paramLen(2), callback(cb)',
      'end call func emit',
      'get Result from dll(3): r0',
      'sent Result to js',
      ...STOP_TAIL,
      ...again(1),
      ...again(2),
    ],
    story(run),
  );
});

describe('a stop with no listener returns at once and still stops the backend', { concurrency: 4 }, () => {
  // Each row prints "stop <n>:<returned>:<ms>" for every stop it makes.
  const rows = [
    {
      name: 'none started, no library open',
      source: `stopTimed(1);`,
      stops: 1,
      log: ['start', 'addon stopped listen '],
      trace: [],
    },
    {
      name: 'the listener already stopped, library opened again since',
      source: `korvane.StartListenToResult(10, backend('ok'), () => {}, () => {
  korvane.CallAsyncFunction('noop', '', '');
  stopTimed(2);
});
korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => stopTimed(1), 50);`,
      stops: 2,
      logTail: [
        ...STOP_TAIL,
        `try load dll :${OK}`,
        'Load DLL successful ',
        'begin call func noop paramLen(0), callback()',
        'end call func noop',
        ...STOP_TAIL,
      ],
      // Opened again, the library is the same instance: no load of its own.
      traceTail: ['stopAsyncEngine_CharStr', 'callAsyncFunction_CharStr noop||', 'stopAsyncEngine_CharStr', 'unload'],
    },
    {
      name: 'twice in a row',
      source: `let completions = 0;
korvane.StartListenToResult(10, backend('ok'), () => {}, () => out('completions:' + ++completions));
korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => { stopTimed(1); stopTimed(2); }, 50);`,
      stops: 2,
      extra: ['completions:1'],
      // The second stop finds no library: only the stop wrapper's line.
      logTail: ['start', `free ${OK}`, 'addon stopped listen ', 'start', 'addon stopped listen '],
      traceTail: ['callAsyncFunction_CharStr noop||', 'stopAsyncEngine_CharStr', 'unload'],
    },
    {
      name: 'from inside the completion callback',
      source: `korvane.StartListenToResult(10, backend('ok'), () => {}, () => stopTimed(2));
korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => stopTimed(1), 50);`,
      stops: 2,
      logTail: ['start', `free ${OK}`, 'addon stopped listen ', 'start', 'addon stopped listen '],
      traceTail: ['callAsyncFunction_CharStr noop||', 'stopAsyncEngine_CharStr', 'unload'],
    },
  ];

  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(
        `${PRELUDE}
const stopTimed = (n) => {
  const t = now();
  const r = korvane.StopListenToResult();
  out('stop ' + n + ':' + typeof r + ':' + r + ':' + ms(t));
};
${row.source}
`,
        { timeoutMs: 15000 },
      );
      assert.equal(run.timedOut, false, story(run));
      assert.equal(run.signal, null, story(run));
      assert.equal(run.code, 0, story(run));
      const stops = lines(run).filter((line) => line.startsWith('stop '));
      assert.equal(stops.length, row.stops, story(run));
      for (const line of stops) {
        const [, type, value, took] = line.split(':');
        assert.equal(`${type}:${value}`, 'string:true', line);
        assert.ok(Number(took) < 5000, line);
      }
      for (const line of row.extra || []) assert.ok(lines(run).includes(line), story(run));
      if (row.log) assert.deepEqual(run.log, row.log, story(run));
      if (row.trace) assert.deepEqual(run.trace, row.trace, story(run));
      if (row.logTail) assert.deepEqual(run.log.slice(-row.logTail.length), row.logTail, story(run));
      if (row.traceTail) assert.deepEqual(run.trace.slice(-row.traceTail.length), row.traceTail, story(run));
    });
  }
});
