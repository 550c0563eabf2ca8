'use strict';
// A StartListenToResult while a listener runs replaces it: the running one
// is stopped and completes, then the new one gets every later result.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir } = require('./harness');
const { PRELUDE, lines, assertInOrder, story } = require('./listening');

// Listener `name` prints "<name>:<result>" and "<name> complete:<count>";
// a result after its completion is marked.
const LISTENERS = `${PRELUDE}
const completions = {};
const listen = (name, onResult) => {
  completions[name] = 0;
  return korvane.StartListenToResult(10, backend('ok'), (r) => {
    out(name + ':' + r + (completions[name] ? ' after completion' : ''));
    if (onResult) onResult(r);
  }, (...args) => out(name + ' complete:' + ++completions[name] + ':' + args.length));
};
// Stops, then opens the library again with a result waiting in it: a
// listener still polling would take it.
const stopAndBait = () => {
  out('stop:' + korvane.StopListenToResult());
  korvane.CallAsyncFunction('emit', 'bait', '');
  setTimeout(() => out('end'), 300);
};
`;

const only = (run, name) => lines(run).filter((line) => line.startsWith(`${name}:`) || line.startsWith(`${name} `));

function assertEndedCleanly(run) {
  assert.equal(run.timedOut, false, story(run));
  assert.equal(run.signal, null, story(run));
  assert.equal(run.code, 0, story(run));
  assert.equal(run.stderr, '', story(run));
  assert.equal(lines(run).at(-1), 'end', story(run));
  assert.ok(!run.stdout.includes('bait'), story(run));
  assert.ok(!run.stdout.includes('after completion'), story(run));
  // No poll reached the library after the stop had closed it; opened again
  // it is the same instance (a close never unmaps), destroyed at exit.
  const reopened = run.trace.lastIndexOf('stopAsyncEngine_CharStr') + 1;
  assert.deepEqual(run.trace.slice(reopened), ['callAsyncFunction_CharStr emit|bait|', 'unload'], story(run));
}

describe('a second start replaces the running listener', { concurrency: 4 }, () => {
  const rows = [
    { name: 'from a timer', startB: (body) => `setTimeout(() => { ${body} }, 50);` },
    { name: "from inside the first listener's result callback", startB: (body) => body },
    {
      name: 'with a single pool thread',
      env: { UV_THREADPOOL_SIZE: '1' },
      startB: (body) => `setTimeout(() => { ${body} }, 50);`,
    },
  ];

  for (const row of rows) {
    test(row.name, async () => {
      const startB = `
  out('B start:' + listen('B', (r) => { if (r === 'three') stopAndBait(); }));
  korvane.CallAsyncFunction('emit', 'two', '');
  korvane.CallAsyncFunction('emit', 'three', '');`;
      const run = await runScenario(
        `${LISTENERS}
listen('A', (r) => { if (r === 'one') { ${row.startB(startB)} } });
korvane.CallAsyncFunction('emit', 'one', '');
`,
        { env: { KORVANE_FAKE_TRACE_POLLS: '1', ...row.env }, timeoutMs: 15000 },
      );
      assertEndedCleanly(run);
      assert.deepEqual(only(run, 'A'), ['A:one', 'A complete:1:0'], story(run));
      assert.deepEqual(
        only(run, 'B'),
        [`B start:${backendDir('ok')}`, 'B:two', 'B:three', 'B complete:1:0'],
        story(run),
      );
      const at = (prefix) => lines(run).findIndex((line) => line.startsWith(prefix));
      assert.ok(at('A:one') < at('B start:') && at('B start:') < at('A complete'), story(run));
      assertInOrder(lines(run), ['B:three', 'stop:true', 'B complete:1:0', 'end'], 'stdout');
      // The replacement is logged between the new start's lines and its
      // listener's first result; the first listener's engine is not stopped.
      assertInOrder(
        run.log,
        ['get Result from dll(4): one', 'begin listen to dll at interval of 10 ms', 'stopping the running listener first', 'get Result from dll(4): two'],
        'log',
      );
      assert.equal(run.trace.filter((line) => line === 'stopAsyncEngine_CharStr').length, 1, story(run));
    });
  }
});

test('a second start while the first listener is inside a blocked poll waits for it', async () => {
  const run = await runScenario(
    `${LISTENERS}
listen('A');
korvane.CallAsyncFunction('poll_block', '800', '');
whenTraced('poll blocked 800', () => {
  out('B start:' + listen('B', (r) => stopAndBait()));
  korvane.CallAsyncFunction('emit', 'two', '');
});
`,
    { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 },
  );
  assertEndedCleanly(run);
  // The blocked poll's result belongs to the listener that polled it.
  assert.deepEqual(only(run, 'A'), ['A:unblocked', 'A complete:1:0'], story(run));
  assert.deepEqual(only(run, 'B'), [`B start:${backendDir('ok')}`, 'B:two', 'B complete:1:0'], story(run));
  assertInOrder(
    run.log,
    [
      'stopping the running listener first',
      'get Result from dll(10): unblocked',
      'sent Result to js',
      'begin call func emit paramLen(3), callback()',
      'get Result from dll(4): two',
    ],
    'log',
  );
  assertInOrder(run.trace, ['poll blocked 800', 'poll returned', 'callAsyncFunction_CharStr emit|two|'], 'trace');
});

test('three starts in one turn: only the last listener gets results, each completes once', async () => {
  const run = await runScenario(
    `${LISTENERS}
listen('A');
listen('B');
listen('C', (r) => stopAndBait());
korvane.CallAsyncFunction('emit', 'x', '');
`,
    { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 },
  );
  assertEndedCleanly(run);
  assert.deepEqual(only(run, 'A'), ['A complete:1:0'], story(run));
  assert.deepEqual(only(run, 'B'), ['B complete:1:0'], story(run));
  assert.deepEqual(only(run, 'C'), ['C:x', 'C complete:1:0'], story(run));
  assert.equal(run.log.filter((line) => line === 'stopping the running listener first').length, 2, story(run));
});

// The replaced listener sleeps out its interval between polls: the start
// must cut that short, not wait it out.
test('a listen() that replaces a listener with a long interval returns at once', async () => {
  const run = await runScenario(
    `${PRELUDE}
const first = korvane.listen(backend('ok'), { intervalMs: 20000 });
first.on('end', () => out('first end'));
korvane.call('noop', '', '');
// Its first poll, before or after the library opened, found nothing: it
// sleeps from then on.
setTimeout(() => {
  const t = now();
  const second = korvane.listen(backend('ok'), { intervalMs: 1 });
  const took = ms(t);
  out('replaced:' + (took < 2000 ? 'under 2 s' : Math.round(took) + ' ms'));
  second.on('result', (r) => {
    out('second:' + r);
    second.stop().then(() => out('stopped'));
  });
  korvane.call('emit', 'two');
}, 200);
`,
    { timeoutMs: 30000 },
  );
  assert.equal(run.timedOut, false, story(run));
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(lines(run), ['replaced:under 2 s', 'first end', 'second:two', 'stopped'], story(run));
});
