'use strict';
// StopListenToResult(onStopped): returns at once, stops in the order of a
// blocking stop off the JavaScript thread, and calls onStopped last; what a
// call, a start and further stops do while it is under way; every exit then.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir, repo } = require('./harness');
const { PRELUDE, libPath, lines, printed, assertInOrder, assertNoPollAcrossUnload, assertEnded, story } = require('./listening');
const { slow } = require('./stress-common');

const OK = libPath('ok');
const STOP_TAIL = ['start', `free ${OK}`, 'addon stopped listen '];

// `stopAsync(tag)` stops with a callback and prints what it returned, how
// long it blocked and, from onStopped, its argument count and the last three
// log lines at that moment.
const STOPPER = `${PRELUDE}
const logNow = () => {
  let text = '';
  try { text = require('node:fs').readFileSync(require('node:path').join(HERE, 'logs', 'addon.log'), 'latin1'); } catch {}
  return text.split('\\r\\n').filter(Boolean).map((line) => line.slice(line.indexOf('\\t') + 1));
};
const stopAsync = (tag) => {
  const t = now();
  const r = korvane.StopListenToResult((...args) => out(tag + ' onStopped:' + args.length + ':' + JSON.stringify(logNow().slice(-3))));
  out(tag + 'Ms:' + ms(t));
  out(tag + ' returned:' + typeof r + ':' + r);
};
const listen = (interval, variant = 'ok') =>
  korvane.StartListenToResult(interval, backend(variant), (r) => out('result:' + r), () => out('complete'));
`;

const storyLines = (run) => lines(run).filter((line) => !/^\w+Ms:/.test(line));
const onStopped = (tag, tail = STOP_TAIL) => `${tag} onStopped:0:${JSON.stringify(tail)}`;

describe('a stop with a callback returns at once and calls it last', { concurrency: 4 }, () => {
  const rows = [
    {
      name: 'while results flow',
      source: `listen(10); korvane.CallAsyncFunction('emit', 'one', '');
whenTraced('callAsyncFunction_CharStr emit|one|', () => setTimeout(() => stopAsync('s'), 50));`,
      stdout: ['result:one', 's returned:string:true', 'complete', onStopped('s')],
    },
    {
      name: 'while a poll is blocked in the backend',
      source: `listen(10); korvane.CallAsyncFunction('poll_block', '800', '');
whenTraced('poll blocked 800', () => stopAsync('s'));`,
      tracePolls: true,
      // The blocked poll brings its result; the listener sends it, then ends.
      stdout: ['s returned:string:true', 'result:unblocked', 'complete', onStopped('s')],
    },
    {
      name: 'in the same turn as the start',
      source: `listen(10); korvane.CallAsyncFunction('noop', '', ''); stopAsync('s');`,
      stdout: ['s returned:string:true', 'complete', onStopped('s')],
    },
    {
      name: 'with a single pool thread, which the listener holds until it ends',
      env: { UV_THREADPOOL_SIZE: '1' },
      source: `listen(10); korvane.CallAsyncFunction('poll_block', '500', '');
whenTraced('poll blocked 500', () => stopAsync('s'));`,
      tracePolls: true,
      stdout: ['s returned:string:true', 'result:unblocked', 'complete', onStopped('s')],
    },
    {
      // A listener names the folder and is stopped, then a call opens the library.
      name: 'with no listener, the library open',
      source: `korvane.StartListenToResult(10, backend('ok'), () => {}, () => {
  korvane.CallAsyncFunction('noop', '', '');
  stopAsync('s');
});
korvane.StopListenToResult();`,
      stdout: ['s returned:string:true', onStopped('s')],
      stops: 2,
      unloads: 1,
    },
    {
      name: 'with no listener and no library',
      source: `stopAsync('s');`,
      stdout: ['s returned:string:true', onStopped('s', ['start', 'addon stopped listen '])],
      closes: false,
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const env = { ...row.env };
      if (row.tracePolls) env.KORVANE_FAKE_TRACE_POLLS = '1';
      const run = await runScenario(STOPPER + row.source, { env, timeoutMs: 15000 * slow });
      assert.equal(run.timedOut, false, story(run));
      assert.equal(run.signal, null, story(run));
      assert.equal(run.code, 0, story(run));
      assert.equal(run.stderr, '', story(run));
      assert.deepEqual(storyLines(run), row.stdout, story(run));
      const took = Number(printed(run, 'sMs'));
      assert.ok(took < 20 * slow, `the stop blocked ${took} ms\n${story(run)}`);
      assert.equal(run.log.at(-1), 'addon stopped listen ', story(run));
      assert.equal(run.log.filter((line) => line === 'addon stopped listen ').length, row.stops || 1, story(run));
      if (row.closes !== false) {
        assert.deepEqual(run.trace.filter((line) => !line.startsWith('poll')).slice(-2), ['stopAsyncEngine_CharStr', 'unload'], story(run));
        assert.equal(run.trace.filter((line) => line === 'unload').length, row.unloads || 1, story(run));
        assertNoPollAcrossUnload(run.trace);
      }
    });
  }
});

describe('the JavaScript thread keeps turning during the whole stop', { concurrency: 2 }, () => {
  // A 1 ms timer runs from the request to onStopped; its largest gap is
  // printed. A blocking stop would hold it for the whole wait.
  const rows = [
    { name: 'a poll blocked 1.5 s in the backend', setup: `korvane.CallAsyncFunction('poll_block', '1500', '');`, when: 'poll blocked 1500', atLeast: 1200 },
    { name: 'an engine stop that takes 1 s', setup: `korvane.CallAsyncFunction('stop_slow', '1000', '');`, when: 'callAsyncFunction_CharStr stop_slow|1000|', atLeast: 900 },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(
        `${PRELUDE}
korvane.StartListenToResult(10, backend('ok'), () => {}, () => {});
${row.setup}
whenTraced(${JSON.stringify(row.when)}, () => {
  const t = now();
  let last = now();
  let gap = 0;
  const timer = setInterval(() => {
    const at = now();
    gap = Math.max(gap, Number(at - last) / 1e6);
    last = at;
  }, 1);
  korvane.StopListenToResult(() => {
    clearInterval(timer);
    out('stopMs:' + ms(t));
    out('gapMs:' + gap);
  });
});
`,
        { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 * slow },
      );
      assert.equal(run.code, 0, story(run));
      const took = Number(printed(run, 'stopMs'));
      const gap = Number(printed(run, 'gapMs'));
      assert.ok(took >= row.atLeast, `the stop took ${took} ms\n${story(run)}`);
      assert.ok(gap < 250 * slow, `the timer stood still ${gap} ms\n${story(run)}`);
    });
  }
});

describe('while a stop with a callback is under way', { concurrency: 4 }, () => {
  test('a call reaches the backend before its engine stops, and the library is not closed under it', async () => {
    const run = await runScenario(
      `${STOPPER}
listen(10); korvane.CallAsyncFunction('poll_block', '800', '');
whenTraced('poll blocked 800', () => {
  stopAsync('s');
  korvane.CallAsyncFunction('emit', 'during', '');
  out('called');
});
`,
      { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 * slow },
    );
    assert.equal(run.code, 0, story(run));
    // The result of the call may come with the blocked poll's; neither is lost
    // if polled, and the stop waits for neither beyond the listener's next look.
    assertInOrder(storyLines(run), ['s returned:string:true', 'called', 'complete', onStopped('s')], 'stdout');
    assertInOrder(
      run.trace,
      ['poll blocked 800', 'callAsyncFunction_CharStr emit|during|', 'poll returned', 'stopAsyncEngine_CharStr', 'unload'],
      'trace',
    );
    assert.equal(run.trace.at(-1), 'unload', story(run));
    assert.equal(run.trace.filter((line) => line === 'unload').length, 1, story(run));
    assertNoPollAcrossUnload(run.trace);
  });

  test('a call during the engine stop waits for it, then is stopped and closed after like any call before a stop', async () => {
    const run = await runScenario(
      `${STOPPER}
listen(10); korvane.CallAsyncFunction('stop_slow', '600', '');
setTimeout(() => {
  stopAsync('s');
  whenTraced('stopAsyncEngine_CharStr', () => {
    const t = now();
    korvane.CallAsyncFunction('emit', 'late', '');
    out('callMs:' + ms(t));
  });
}, 50);
`,
      { timeoutMs: 15000 * slow },
    );
    assert.equal(run.code, 0, story(run));
    assert.deepEqual(storyLines(run), ['s returned:string:true', 'complete', onStopped('s')], story(run));
    assert.ok(Number(printed(run, 'callMs')) >= 300, story(run));
    assert.deepEqual(
      run.trace.slice(-5),
      ['stopAsyncEngine_CharStr', 'stopAsyncEngine_CharStr returned', 'callAsyncFunction_CharStr emit|late|', 'stopAsyncEngine_CharStr', 'unload'],
      story(run),
    );
    // Closed, opened again for the call, then stopped and closed once more.
    assert.deepEqual(
      run.log.slice(-10),
      [...STOP_TAIL, `try load dll :${OK}`, 'Load DLL successful ', 'begin call func emit paramLen(4), callback()', 'end call func emit', ...STOP_TAIL],
      story(run),
    );
  });

  test('a start first finishes the stop, blocking, then listens', async () => {
    const run = await runScenario(
      `${STOPPER}
listen(10); korvane.CallAsyncFunction('poll_block', '800', '');
whenTraced('poll blocked 800', () => {
  stopAsync('s');
  const t = now();
  korvane.StartListenToResult(10, backend('ok'), (r) => {
    out('second result:' + r);
    out('second stop:' + korvane.StopListenToResult());
  }, () => out('second complete'));
  out('startMs:' + ms(t));
  korvane.CallAsyncFunction('emit', 'second', '');
});
`,
      { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 * slow },
    );
    assert.equal(run.code, 0, story(run));
    assert.ok(Number(printed(run, 'startMs')) >= 500, story(run));
    // onStopped comes after the first listener's completion; by then the new
    // listener may have logged on, so its log tail is left out here.
    const got = storyLines(run).map((line) => line.replace(/^(s onStopped:\d+):.*/, '$1'));
    assertInOrder(got, ['s returned:string:true', 'result:unblocked', 'complete', 's onStopped:0'], 'stdout');
    assertInOrder(got, ['second result:second', 'second stop:true', 'second complete'], 'stdout');
    // The stop's engine stop and close came before the new start's lines.
    const begins = run.log.lastIndexOf('begin listen to dll at interval of 10 ms');
    assert.deepEqual(run.log.slice(begins - 3, begins), STOP_TAIL, story(run));
    assertInOrder(run.trace, ['poll returned', 'stopAsyncEngine_CharStr', 'callAsyncFunction_CharStr emit|second|'], 'trace');
    assertNoPollAcrossUnload(run.trace);
  });

  test('a second stop with a callback joins it: one engine stop, both callbacks in order', async () => {
    const run = await runScenario(
      `${STOPPER}
listen(10); korvane.CallAsyncFunction('poll_block', '600', '');
whenTraced('poll blocked 600', () => { stopAsync('first'); stopAsync('second'); });
`,
      { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 * slow },
    );
    assert.equal(run.code, 0, story(run));
    assert.deepEqual(
      storyLines(run),
      ['first returned:string:true', 'second returned:string:true', 'result:unblocked', 'complete', onStopped('first'), onStopped('second')],
      story(run),
    );
    assert.equal(run.trace.filter((line) => line === 'stopAsyncEngine_CharStr').length, 1, story(run));
    assert.equal(run.log.filter((line) => line === 'addon stopped listen ').length, 1, story(run));
  });

  test('a blocking stop first finishes it, then makes its own', async () => {
    const run = await runScenario(
      `${STOPPER}
listen(10); korvane.CallAsyncFunction('poll_block', '600', '');
whenTraced('poll blocked 600', () => { stopAsync('s'); out('blocking:' + korvane.StopListenToResult()); });
`,
      { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 * slow },
    );
    assert.equal(run.code, 0, story(run));
    assert.deepEqual(
      storyLines(run),
      ['s returned:string:true', 'blocking:true', 'result:unblocked', 'complete', onStopped('s', ['addon stopped listen ', 'start', 'addon stopped listen '])],
      story(run),
    );
    assert.deepEqual(run.log.slice(-5), [...STOP_TAIL, 'start', 'addon stopped listen '], story(run));
  });
});

describe('every exit during a stop with a callback ends promptly', { concurrency: 4 }, () => {
  // The stop comes while a poll is blocked 800 ms; the exit right after it.
  // The exit waits for the poll, as it does while listening, and for the
  // stop's round, which then stops the engine and closes the library.
  const during = (exit) => `${STOPPER}
listen(10); korvane.CallAsyncFunction('poll_block', '800', '');
whenTraced('poll blocked 800', () => { stopAsync('s'); out('exitAt:' + Date.now()); ${exit} });
`;
  const rows = [
    { name: 'process.exit(3)', source: during('process.exit(3);'), code: 3 },
    { name: 'an uncaught exception', source: during(`throw new Error('thrown during a stop');`), code: 1, stderr: /thrown during a stop/ },
    { name: 'an unhandled rejection', source: during(`Promise.reject(new Error('rejected during a stop'));`), code: 1, stderr: /rejected during a stop/ },
    {
      name: 'process.exit(0) while the engine stop runs',
      source: `${STOPPER}
listen(10); korvane.CallAsyncFunction('stop_slow', '600', '');
setTimeout(() => { stopAsync('s'); whenTraced('stopAsyncEngine_CharStr', () => { out('exitAt:' + Date.now()); process.exit(0); }); }, 50);`,
      code: 0,
      engineSlow: true,
    },
    {
      name: 'the natural end, which waits for onStopped',
      source: during(''),
      code: 0,
      stdout: ['s returned:string:true', 'result:unblocked', 'complete', onStopped('s')],
    },
  ];
  for (const pool of [undefined, '1']) {
    for (const row of rows) {
      test(`${row.name}${pool ? ', with a single pool thread' : ''}`, async () => {
        const env = { KORVANE_FAKE_TRACE_POLLS: '1' };
        if (pool) env.UV_THREADPOOL_SIZE = pool;
        const run = await runScenario(row.source, { env, timeoutMs: 15000 * slow });
        const closedAt = Date.now();
        assertEnded(run, row);
        if (row.stdout) assert.deepEqual(storyLines(run).filter((line) => !line.startsWith('exitAt:')), row.stdout, story(run));
        const latency = closedAt - Number(printed(run, 'exitAt'));
        assert.ok(latency < 5000 * slow, `ended ${latency} ms after it began to exit\n${story(run)}`);
        // The stop was carried out, once, after the poll had returned; the
        // exit's own line may come before or after it.
        const before = row.engineSlow ? [] : ['get Result from dll(10): unblocked'];
        assertInOrder(run.log, [...before, ...STOP_TAIL], 'log');
        assert.equal(run.log.filter((line) => line.startsWith('free ')).length, 1, story(run));
        assert.equal(run.trace.at(-1), 'unload', story(run));
        assert.equal(run.trace.filter((line) => line === 'unload').length, 1, story(run));
        if (row.engineSlow) assert.ok(run.trace.includes('stopAsyncEngine_CharStr returned'), story(run));
        assertNoPollAcrossUnload(run.trace);
      });
    }
  }
});

describe('a Worker that ends during a stop with a callback', { concurrency: 2 }, () => {
  const worker = (inWorker, inMain) => `'use strict';
${PRELUDE}
const { Worker } = require('node:worker_threads');
const w = new Worker(${JSON.stringify(`'use strict';
const korvane = require(${JSON.stringify(repo)});
const { parentPort } = require('node:worker_threads');
korvane.StartListenToResult(10, ${JSON.stringify(backendDir('ok'))}, () => {}, () => {});
korvane.CallAsyncFunction('poll_block', '600', '');
parentPort.on('message', () => {
  korvane.StopListenToResult(() => parentPort.postMessage('onStopped'));
`)} + ${JSON.stringify(inWorker)} + '});', { eval: true });
w.on('message', (m) => out('worker ' + m));
w.on('error', (e) => out('worker error:' + e.message));
w.on('exit', (code) => { out('worker exit:' + code); setTimeout(() => out('main goes on'), 100); });
whenTraced('poll blocked 600', () => { w.postMessage('stop'); ${inMain} });
`;
  const rows = [
    { name: 'by worker.terminate()', source: worker('', 'setTimeout(() => w.terminate(), 20);'), stdout: ['worker exit:1', 'main goes on'] },
    { name: 'by process.exit(2) in the Worker', source: worker('process.exit(2);', ''), stdout: ['worker exit:2', 'main goes on'] },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(row.source, { preamble: false, env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 * slow });
      assert.equal(run.timedOut, false, story(run));
      assert.equal(run.signal, null, story(run));
      assert.equal(run.code, 0, story(run));
      assert.equal(run.stderr, '', story(run));
      assert.deepEqual(lines(run), row.stdout, story(run));
      // The Worker's stop still stops the engine and closes the library.
      assertInOrder(run.log, STOP_TAIL, 'log');
      assert.equal(run.log.filter((line) => line.startsWith('free ')).length, 1, story(run));
      assert.equal(run.trace.filter((line) => line === 'unload').length, 1, story(run));
      assertNoPollAcrossUnload(run.trace);
    });
  }
});

test('a native exit(3) inside a call made while the stop waits for a blocked poll', async () => {
  // The stop's round waits for that call, which never returns: the exit
  // handler lets the round go without its engine stop, or the host's pool
  // shutdown would wait for it for ever.
  const run = await runScenario(
    `${STOPPER}
listen(10); korvane.CallAsyncFunction('poll_block', '800', '');
whenTraced('poll blocked 800', () => { stopAsync('s'); korvane.CallAsyncFunction('exit_here', '3', ''); });
`,
    { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 * slow },
  );
  assert.equal(run.timedOut, false, story(run));
  assert.equal(run.signal, null, story(run));
  assert.equal(run.code, 3, story(run));
  assert.deepEqual(storyLines(run), ['s returned:string:true'], story(run));
  // The exit handler waited for the blocked poll, then the library was
  // closed at exit without its engine stopped.
  assert.deepEqual(run.log.slice(-2), ['listener stopped at exit', `free ${OK}`], story(run));
  assert.ok(!run.trace.includes('stopAsyncEngine_CharStr'), story(run));
  assertInOrder(run.trace, ['exit inside an export', 'poll returned', 'unload'], 'trace');
});

describe('with a backend whose engine thread runs (the threaded fake)', { concurrency: 2 }, () => {
  const FREE = `free ${libPath('threaded')}`;
  const rows = [
    {
      name: 'the stop ends the engine, then the natural end',
      source: `listen(10, 'threaded'); korvane.CallAsyncFunction('emit', 'a', '');
whenTraced('engine started', () => setTimeout(() => stopAsync('s'), 50));`,
      code: 0,
      stdout: ['result:a', 's returned:string:true', 'complete', onStopped('s', ['start', FREE, 'addon stopped listen '])],
      engineStopped: true,
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(STOPPER + row.source, { timeoutMs: 15000 * slow });
      assert.equal(run.timedOut, false, story(run));
      assert.equal(run.signal, null, story(run));
      assert.equal(run.code, row.code, story(run));
      assert.equal(run.stderr, '', story(run));
      assert.deepEqual(storyLines(run), row.stdout, story(run));
      assert.equal(run.log.at(-1), row.engineStopped ? 'addon stopped listen ' : FREE, story(run));
      assert.equal(run.log.filter((line) => line.startsWith('free ')).length, 1, story(run));
      assert.equal(run.trace.includes('engine stopped'), row.engineStopped, story(run));
    });
  }
});

// The listener holds one thread of the host's pool; its stop takes none, so
// with two pool threads the application's own work still has one while the
// stop waits behind a blocked poll.
test('a stop with a callback behind a blocked poll leaves the second pool thread to the application', async () => {
  const run = await runScenario(
    `${STOPPER}
listen(10); korvane.CallAsyncFunction('poll_block', '1500', '');
whenTraced('poll blocked 1500', () => {
  stopAsync('s');
  require('node:fs').readFile(__filename, () => {
    const trace = require('node:fs').readFileSync(process.env.KORVANE_FAKE_TRACE, 'utf8').split('\\n');
    out('readFile done, poll ' + (trace.includes('poll returned') ? 'returned' : 'still blocked'));
  });
});
`,
    { env: { KORVANE_FAKE_TRACE_POLLS: '1', UV_THREADPOOL_SIZE: '2' }, timeoutMs: 15000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(
    storyLines(run),
    ['s returned:string:true', 'readFile done, poll still blocked', 'result:unblocked', 'complete', onStopped('s')],
    story(run),
  );
});
