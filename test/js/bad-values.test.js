'use strict';
// Values out of the range the module can use: result lengths, intervals,
// callbacks that are not functions and intervals that cannot be converted.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./harness');
const { PRELUDE, lines, printed, assertInOrder, story } = require('./listening');

const CAPACITY = 1048576;

function assertEndedCleanly(run) {
  assert.equal(run.timedOut, false, story(run));
  assert.equal(run.signal, null, story(run));
  assert.equal(run.code, 0, story(run));
  assert.equal(run.stderr, '', story(run));
}

describe('a result length out of range', { concurrency: 4 }, () => {
  // hex: the bytes the backend writes (a JS expression), length: what it
  // reports. A length out of range falls back to the text up to its NUL,
  // and never past the buffer.
  const HI = "'686900'";
  const FULL = `'78'.repeat(${CAPACITY})`;
  const rows = [
    { name: '"hi" and its NUL, length -1', hex: HI, length: -1, text: 'hi' },
    { name: '"hi" and its NUL, length -2147483648', hex: HI, length: -2147483648, text: 'hi' },
    { name: '"hi" and its NUL, length 1048577', hex: HI, length: CAPACITY + 1, text: 'hi' },
    { name: '"hi" and its NUL, length 2147483647', hex: HI, length: 2147483647, text: 'hi' },
    { name: 'a full buffer without a NUL, length -1', hex: FULL, length: -1, xs: CAPACITY },
    { name: 'a full buffer without a NUL, length 2000000', hex: FULL, length: 2000000, xs: CAPACITY },
    // The edges of the range are used as reported.
    { name: 'a full buffer without a NUL, length 1048576', hex: FULL, length: CAPACITY, xs: CAPACITY, inRange: true },
    { name: '"hi" and its NUL, length 0', hex: HI, length: 0, text: '', inRange: true },
  ];

  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(
        `${PRELUDE}
korvane.StartListenToResult(10, backend('ok'), (r) => {
  out('result:' + JSON.stringify({ length: r.length, xs: /^x+$/.test(r) ? r.length : 0, text: r.length < 100 ? r : null }));
  out('stop:' + korvane.StopListenToResult());
}, () => out('complete'));
korvane.CallAsyncFunction('emit_hex', ${row.hex} + ':${row.length}', '');
`,
        { timeoutMs: 20000 },
      );
      assertEndedCleanly(run);
      const result = JSON.parse(printed(run, 'result'));
      if (row.xs) {
        assert.deepEqual({ length: result.length, xs: result.xs }, { length: row.xs, xs: row.xs }, story(run));
      } else {
        assert.equal(result.text, row.text, story(run));
      }
      assert.deepEqual(lines(run).slice(1), ['stop:true', 'complete'], story(run));

      const got = run.log.find((line) => line.startsWith('get Result from dll('));
      const head = `get Result from dll(${row.length}): `;
      assert.ok(got.startsWith(head), got.slice(0, 80));
      if (row.xs) {
        assert.match(got.slice(head.length), /^x+$/);
        assert.ok(Buffer.byteLength(got) <= 1022, `log line of ${Buffer.byteLength(got)} bytes`);
      } else {
        // The log shows the buffer up to its NUL, whatever length was used.
        assert.equal(got, `${head}hi`);
      }
      const complaints = run.log.filter((line) => /out of range/.test(line));
      if (row.inRange) {
        assert.deepEqual(complaints, [], story(run));
      } else {
        assert.equal(complaints.length, 1, story(run));
        assert.ok(complaints[0].includes(String(row.length)), complaints[0]);
        assertInOrder(run.log, [got, complaints[0], 'sent Result to js'], 'log');
      }
    });
  }
});

describe('an interval out of range is clamped', { concurrency: 4 }, () => {
  // value: the argument (a JS expression); int: its 32-bit conversion, as
  // logged; clamped: what the pause uses, null when in range. A result is
  // queued after the listener's first empty poll of the open library (or
  // after 300 ms, when the first poll came before the library was open): it
  // arrives only if the pause after an empty poll is short.
  const rows = [
    { value: '-1', int: -1, clamped: 0, delivers: true },
    { value: '-2147483648', int: -2147483648, clamped: 0, delivers: true },
    { value: '0', int: 0, clamped: null, delivers: true },
    { value: '4294967', int: 4294967, clamped: null, delivers: false },
    { value: '4294968', int: 4294968, clamped: 4294967, delivers: false },
    { value: "'4294968'", int: 4294968, clamped: 4294967, delivers: false },
    { value: '2147483647', int: 2147483647, clamped: 4294967, delivers: false },
    { value: '5e9', int: 705032704, clamped: 4294967, delivers: false },
  ];

  for (const row of rows) {
    test(`interval ${row.value}`, async () => {
      const run = await runScenario(
        `${PRELUDE}
let done = false;
let emitted = false;
const emit = () => {
  if (emitted) return;
  emitted = true;
  korvane.CallAsyncFunction('emit', 'after a pause', '');
};
const watch = whenTraced('poll returned', emit);
const emitAnyway = setTimeout(emit, 300);
const stop = () => {
  if (done) return;
  done = true;
  clearInterval(watch);
  clearTimeout(emitAnyway);
  const t = now();
  out('stop:' + korvane.StopListenToResult());
  out('stopMs:' + ms(t));
};
korvane.StartListenToResult(${row.value}, backend('ok'), (r) => { out('result:' + r); stop(); }, () => out('complete'));
korvane.CallAsyncFunction('noop', '', '');
setTimeout(stop, 1000);
`,
        { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 },
      );
      assertEndedCleanly(run);
      const story_ = lines(run).filter((line) => !line.startsWith('stopMs:'));
      assert.deepEqual(
        story_,
        [...(row.delivers ? ['result:after a pause'] : []), 'stop:true', 'complete'],
        story(run),
      );
      const took = Number(printed(run, 'stopMs'));
      assert.ok(took >= 30 && took < 5000, `stop took ${took} ms\n${story(run)}`);

      assert.equal(run.log[0], `begin listen to dll at interval of ${row.int} ms`, story(run));
      const complaints = run.log.filter((line) => /interval/.test(line) && /out of range/.test(line));
      if (row.clamped === null) {
        assert.deepEqual(complaints, [], story(run));
      } else {
        assert.equal(complaints.length, 1, story(run));
        assert.match(complaints[0], new RegExp(`${row.int}\\D.*\\D${row.clamped}\\b`));
      }
    });
  }
});

describe('a callback that is not a function is not called', { concurrency: 4 }, () => {
  // args: what follows the interval and folder (JS source).
  const rows = [
    { name: 'result callback missing', args: '', result: false, complete: false },
    { name: 'result callback a number', args: ', 42, onComplete', result: false },
    { name: 'result callback an object', args: ', { call() { out("object called"); } }, onComplete', result: false },
    { name: 'result callback null', args: ', null, onComplete', result: false },
    { name: 'result callback a string', args: ", 'onResult', onComplete", result: false },
    { name: 'completion callback missing', args: ', onResult', complete: false },
    { name: 'completion callback a number', args: ', onResult, 7', complete: false },
    { name: 'completion callback an object', args: ', onResult, { apply() { out("object called"); } }', complete: false },
  ];

  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(
        `${PRELUDE}
const onResult = (r) => out('result:' + r);
const onComplete = () => out('complete');
korvane.StartListenToResult(10, backend('ok')${row.args});
korvane.CallAsyncFunction('emit', 'x', '');
setTimeout(() => {
  out('stop:' + korvane.StopListenToResult());
  setTimeout(() => out('end'), 100);
}, 200);
`,
        { timeoutMs: 15000 },
      );
      assertEndedCleanly(run);
      const expected = [
        ...(row.result === false ? [] : ['result:x']),
        'stop:true',
        ...(row.complete === false ? [] : ['complete']),
        'end',
      ];
      assert.deepEqual(lines(run), expected, story(run));
      // The result was due: polled and sent, just not handed to anyone.
      assertInOrder(run.log, ['get Result from dll(2): x', 'sent Result to js', 'addon stopped listen '], 'log');
      for (const [role, given] of [['result', row.result], ['completion', row.complete]]) {
        const said = run.log.some((line) => line.startsWith(`${role} callback is not a function`));
        assert.equal(said, given === false, `${role}:\n${run.log.join('\n')}`);
      }
    });
  }
});

describe('an interval whose conversion throws starts nothing', { concurrency: 4 }, () => {
  // A first listener sets the folder and stops; the failing start comes
  // from its completion, then a call opens the library with a result in it.
  const rows = [
    { name: 'valueOf throws', value: '{ valueOf() { throw marker; } }', threw: 'marker' },
    { name: 'a Symbol', value: "Symbol('interval')", threw: 'TypeError' },
    { name: 'a BigInt', value: '10n', threw: 'TypeError' },
  ];

  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(
        `${PRELUDE}
const marker = new Error('no interval');
korvane.StartListenToResult(10, backend('ok'), () => {}, () => {
  try {
    const returned = korvane.StartListenToResult(${row.value}, backend('ok'), (r) => out('result:' + r), () => out('complete'));
    out('returned:' + String(returned));
  } catch (e) {
    out('threw:' + (e === marker ? 'marker' : e.constructor.name));
  }
  korvane.CallAsyncFunction('emit', 'nobody listens', '');
  setTimeout(() => out('end'), 300);
});
korvane.CallAsyncFunction('noop', '', '');
out('stop:' + korvane.StopListenToResult());
`,
        { env: { KORVANE_FAKE_TRACE_POLLS: '1' }, timeoutMs: 15000 },
      );
      assertEndedCleanly(run);
      // Ends by itself: nothing keeps the loop alive, no result, no completion.
      assert.deepEqual(lines(run), ['stop:true', `threw:${row.threw}`, 'end'], story(run));
      assert.equal(run.log.filter((line) => line.startsWith('begin listen')).length, 1, story(run));
      assert.ok(!run.log.includes('stopping the running listener first'), story(run));
      // The library opened again (the same instance: a close never unmaps
      // it) is never polled, and is destroyed at exit.
      const reopened = run.trace.lastIndexOf('stopAsyncEngine_CharStr') + 1;
      assert.deepEqual(
        run.trace.slice(reopened),
        ['callAsyncFunction_CharStr emit|nobody listens|', 'unload'],
        story(run),
      );
    });
  }

  test('while a listener runs, which keeps running', async () => {
    const run = await runScenario(
      `${PRELUDE}
korvane.StartListenToResult(10, backend('ok'), (r) => {
  out('result:' + r);
  if (r === 'before') {
    try {
      korvane.StartListenToResult({ valueOf() { throw new Error('no interval'); } }, backend('ok'), () => out('other result'), () => out('other complete'));
    } catch (e) {
      out('threw:' + e.message);
    }
    korvane.CallAsyncFunction('emit', 'after', '');
  } else {
    out('stop:' + korvane.StopListenToResult());
  }
}, () => out('complete'));
korvane.CallAsyncFunction('emit', 'before', '');
`,
      { timeoutMs: 15000 },
    );
    assertEndedCleanly(run);
    assert.deepEqual(lines(run), ['result:before', 'threw:no interval', 'result:after', 'stop:true', 'complete'], story(run));
    assert.ok(!run.log.includes('stopping the running listener first'), story(run));
  });
});
