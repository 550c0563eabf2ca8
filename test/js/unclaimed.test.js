'use strict';
// No result is handed to nobody: while no 'result' handler and no loop is
// attached the listener holds its results (and the bound then holds the
// backend back), the next consumer gets them first, an 'error' waits behind
// the results polled before it, and an end with results nobody took says
// how many.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./harness');
const { PRELUDE, lines, story } = require('./listening');
const { slow, runMany } = require('./stress-common');

// `sent()`: the results the listener has polled and sent so far;
// `whenLogged(re, then)`: runs `then` once a log line matches.
const SETUP = `${PRELUDE}
const fs = require('node:fs');
const events = require('node:events');
const logFile = require('node:path').join(HERE, 'logs', 'addon.log');
const logText = () => { try { return fs.readFileSync(logFile, 'latin1'); } catch { return ''; } };
const sent = () => (logText().match(/\\tsent Result to js\\r\\n/g) || []).length;
const whenLogged = (re, then) => {
  const timer = setInterval(() => { if (re.test(logText())) { clearInterval(timer); then(); } }, 2);
};
const inOrder = (got, from = 0) => got.every((t, i) => t === 'r' + (from + i));
`;

// KORVANE_UNCLAIMED_RUNS repeats the loop rows (200 under load before they
// were trusted).
const RUNS = Number(process.env.KORVANE_UNCLAIMED_RUNS || 1);

function assertClean(run) {
  assert.equal(run.timedOut, false, story(run));
  assert.equal(run.signal, null, story(run));
  assert.equal(run.code, 0, story(run));
}

// events.on() loops as the README gives them, left by an error or a break;
// the application subscribes again 10 ms later.
const RESUBSCRIBE = [
  {
    name: "a poll's error ends an events.on() loop: a new subscription gets every result the first did not, in order",
    leave: `korvane.call('poll_throw', '1', '');`,
    errors: 1,
    // The error comes after the results polled before it (all 300, unless
    // the machine is slow), so the first loop has taken those when it throws.
    expect: (printed) => {
      assert.equal(printed.errors, 1);
      assert.equal(printed.all, 300);
      assert.ok(printed.first >= 5, JSON.stringify(printed));
      // The second goes on where the first stopped.
      assert.equal(printed.secondFrom ?? 300, printed.first, JSON.stringify(printed));
    },
  },
  {
    name: 'a break out of an events.on() loop: a new subscription gets the rest, from what the loop had not buffered',
    leave: `break;`,
    errors: 0,
    // What events.on() had buffered and not handed out goes with its loop
    // (at most its highWaterMark and one); the listener holds the rest.
    expect: (printed) => {
      assert.equal(printed.errors, 0);
      assert.equal(printed.first, 5);
      assert.ok(printed.secondFrom >= 5 && printed.secondFrom <= 5 + 11, JSON.stringify(printed));
      assert.equal(printed.all, 300 - (printed.secondFrom - 5));
    },
  },
];

describe('an events.on() loop that ends leaves the results it had not taken in the listener', { concurrency: 4 }, () => {
  for (const row of RESUBSCRIBE) {
    test(row.name, async () => {
      const runs = await runMany(RUNS, () =>
        runScenario(
          `${SETUP}
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
const subscriptions = [];
let errors = 0;
// Done with the last result and, where the loop was left by an error, that error.
const done = () => subscriptions.some((got) => got.at(-1) === 'r299') && errors === ${row.errors};
async function consume() {
  const got = [];
  subscriptions.push(got);
  try {
    for await (const [text] of events.on(listener, 'result', { close: ['end'], highWaterMark: 10 })) {
      got.push(text);
      if (done()) return listener.stop();
      await new Promise((r) => setTimeout(r, 2));
      if (subscriptions.length === 1 && got.length === 5) { ${row.leave} }
    }
  } catch (error) {
    errors += 1;
    out('error:' + error.code);
    if (done()) return listener.stop();
  }
  setTimeout(consume, 10);
}
consume();
korvane.call('emit_n', '300', '');
listener.on('end', () => {
  const [first, second = []] = subscriptions;
  const all = subscriptions.flat();
  out(JSON.stringify({
    errors,
    first: first.length,
    secondFrom: second.length > 0 ? Number(second[0].slice(1)) : null,
    all: all.length,
    firstInOrder: inOrder(first),
    secondInOrder: second.length === 0 || inOrder(second, Number(second[0].slice(1))),
    unclaimed: listener.unclaimed,
  }));
});
`,
          { timeoutMs: 20000 * slow },
        ),
      );
      for (const run of runs) {
        assertClean(run);
        const printed = JSON.parse(lines(run).find((line) => line.startsWith('{')));
        assert.equal(printed.firstInOrder && printed.secondInOrder, true, story(run));
        assert.equal(printed.unclaimed, 0, story(run));
        row.expect(printed);
      }
    });
  }
});

describe('results wait for a consumer', { concurrency: 4 }, () => {
  test("paused: an 'error' reported after five results comes after them, when resumed", async () => {
    const run = await runScenario(
      `${SETUP}
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
listener.on('result', (text) => {
  out(text);
  if (text === 'r5') listener.stop();
});
listener.on('error', (error) => out('error:' + error.code));
listener.pause();
korvane.call('emit_n', '5', '');
const waitFive = setInterval(() => {
  if (sent() < 5) return;
  clearInterval(waitFive);
  korvane.call('poll_throw', '1', '');
  whenLogged(/Exception happend/, () => {
    // A result polled after the error comes after it.
    korvane.call('emit', 'r5', '');
    listener.resume();
  });
}, 2);
`,
      { timeoutMs: 15000 * slow },
    );
    assertClean(run);
    assert.deepEqual(lines(run), ['r0', 'r1', 'r2', 'r3', 'r4', 'error:ERR_KORVANE_BACKEND_EXCEPTION', 'r5'], story(run));
  });

  test('with no handler and no loop the results wait, the bound holds the backend back, and the next consumer gets them all first, in order', async () => {
    const run = await runScenario(
      `${SETUP}
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
korvane.call('emit_n', '3000', '');
let last = -1;
const settled = setInterval(() => {
  const now = sent();
  if (now !== last) { last = now; return; }
  clearInterval(settled);
  out('sent while nobody listens:' + now);
  const got = [];
  listener.on('result', (text) => {
    got.push(text);
    if (got.length === 3000) {
      out('handler:' + inOrder(got));
      listener.stop();
    }
  });
}, ${200 * slow});
listener.on('end', () => out('unclaimed:' + listener.unclaimed));
`,
      { timeoutMs: 30000 * slow },
    );
    assertClean(run);
    assert.deepEqual(lines(run), ['sent while nobody listens:1024', 'handler:true', 'unclaimed:0'], story(run));
  });

  test('a handler attached in the same turn as listen() and one attached later each see what they should', async () => {
    const run = await runScenario(
      `${SETUP}
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
const early = [];
listener.on('result', (text) => early.push(text));
korvane.call('emit_n', '50', '');
// Until the first handler has them all: sent to JavaScript is not yet
// handed out.
const waitAll = setInterval(() => {
  if (early.length < 50) return;
  clearInterval(waitAll);
  // Every result went to the first handler: a later one gets only what comes.
  const late = [];
  listener.on('result', (text) => {
    late.push(text);
    listener.stop();
  });
  korvane.call('emit', 'late', '');
  listener.on('end', () => out(JSON.stringify({ early: early.length, earlyInOrder: inOrder(early.slice(0, 50)), late })));
}, 2);
`,
      { timeoutMs: 15000 * slow },
    );
    assertClean(run);
    assert.deepEqual(lines(run), [JSON.stringify({ early: 51, earlyInOrder: true, late: ['late'] })], story(run));
  });

  test('two handlers attached in one turn after results waited both get every one of them', async () => {
    const run = await runScenario(
      `${SETUP}
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
korvane.call('emit_n', '20', '');
const waitAll = setInterval(() => {
  if (sent() < 20) return;
  clearInterval(waitAll);
  const a = [];
  const b = [];
  listener.on('result', (text) => a.push(text));
  (async () => {
    for await (const text of listener) {
      b.push(text);
      if (b.length === 20) break;
    }
    out(JSON.stringify({ a: a.length, aInOrder: inOrder(a), b: b.length, bInOrder: inOrder(b) }));
  })();
}, 2);
`,
      { timeoutMs: 15000 * slow },
    );
    assertClean(run);
    assert.deepEqual(lines(run), [JSON.stringify({ a: 20, aInOrder: true, b: 20, bInOrder: true })], story(run));
  });

  const ENDS = [
    {
      name: "a listener stopped with results nobody took counts them in 'unclaimed' and in the log",
      consumer: '',
      unclaimed: 20,
    },
    {
      name: 'a listener whose results all found a consumer counts none, and logs nothing of it',
      consumer: `listener.on('result', () => {});`,
      unclaimed: 0,
    },
  ];
  for (const row of ENDS) {
    test(row.name, async () => {
      const run = await runScenario(
        `${SETUP}
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
${row.consumer}
listener.on('end', () => out('end:' + listener.unclaimed));
korvane.call('emit_n', '20', '');
out('before:' + listener.unclaimed);
const waitAll = setInterval(() => {
  if (sent() < 20) return;
  clearInterval(waitAll);
  listener.stop().then(() => out('after:' + listener.unclaimed));
}, 2);
`,
        { timeoutMs: 15000 * slow },
      );
      assertClean(run);
      assert.deepEqual(lines(run), ['before:0', `end:${row.unclaimed}`, `after:${row.unclaimed}`], story(run));
      const said = run.log.filter((line) => line.startsWith('listener ended with'));
      assert.deepEqual(said, row.unclaimed === 0 ? [] : [`listener ended with ${row.unclaimed} results held that no 'result' handler or loop took`], story(run));
    });
  }

  test("an 'error' that waits behind results nobody took still comes before 'end'", async () => {
    const run = await runScenario(
      `${SETUP}
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
listener.on('error', (error) => out('error:' + error.code));
listener.on('end', () => out('end:' + listener.unclaimed));
korvane.call('emit_n', '3', '');
const waitAll = setInterval(() => {
  if (sent() < 3) return;
  clearInterval(waitAll);
  korvane.call('poll_throw', '1', '');
  whenLogged(/Exception happend/, () => listener.stop());
}, 2);
`,
      { timeoutMs: 15000 * slow },
    );
    assertClean(run);
    assert.deepEqual(lines(run), ['error:ERR_KORVANE_BACKEND_EXCEPTION', 'end:3'], story(run));
  });
});
