'use strict';
// What a user of listen() relies on at the edges of a listener's life: a
// slow loop still gets every result that arrived before 'end', a rejecting
// async handler is an unhandled rejection, and a stop's callback comes after
// the last result and 'end', however large the backlog.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./harness');
const { PRELUDE, busyUntilFull, lines, story } = require('./listening');
const { slow } = require('./stress-common');

function assertClean(run) {
  assert.equal(run.timedOut, false, story(run));
  assert.equal(run.signal, null, story(run));
  assert.equal(run.code, 0, story(run));
  assert.equal(run.stderr, '', story(run));
}

describe("a for await loop slower than the results gets every result that arrived before 'end', in order, then ends", { concurrency: 2 }, () => {
  const rows = [
    { name: 'the listener stopped while results wait in the loop', end: 'listener.stop();', after: '' },
    {
      name: 'the listener replaced while results wait in the loop',
      end: "second = korvane.listen(backend('ok'));",
      after: "second.stop().then(() => out('second stopped'));",
      more: ['second stopped'],
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      // The loop's first result asks for the end with the bound full: the
      // other 1,023 are still to come to it.
      const run = await runScenario(
        `${PRELUDE}${busyUntilFull(slow, 1024)}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
let second = null;
const arrived = [];
const looped = [];
listener.on('result', (text) => arrived.push(text));
let ended = false;
listener.on('end', () => {
  ended = true;
  out('end, results waiting in the loop:' + (arrived.length - looped.length > 0));
});
(async () => {
  for await (const text of listener) {
    looped.push(text);
    if (looped.length === 1) ${row.end}
    // Behind until the end; then it takes what waits at once.
    if (!ended) await sleep(1);
  }
  out('loop ended with every result:' + (looped.length > 1 && JSON.stringify(looped) === JSON.stringify(arrived)));
  ${row.after}
})();
korvane.call('emit_n', '3000', '');
out('full:' + busyUntilFull());
`,
        { timeoutMs: 40000 * slow },
      );
      assertClean(run);
      assert.deepEqual(
        lines(run),
        ['full:1024', 'end, results waiting in the loop:true', 'loop ended with every result:true', ...(row.more ?? [])],
        story(run),
      );
    });
  }
});

describe("an async 'result' handler of listen() that rejects is an unhandled rejection with that reason", { concurrency: 4 }, () => {
  const rows = [
    { name: 'an async handler that throws', setup: '', handler: 'async () => { throw reason; }' },
    { name: 'a handler whose promise rejects later', setup: '', handler: '() => sleep(5).then(() => { throw reason; })' },
    {
      name: 'beside a handler whose promise fulfils and a loop that holds the result',
      setup: "listener.on('result', async () => {}); (async () => { for await (const text of listener) await sleep(5); })();",
      handler: 'async () => { await sleep(1); throw reason; }',
    },
    { name: 'a result that waited for resume()', setup: 'listener.pause(); setTimeout(() => listener.resume(), 50);', handler: 'async () => { throw reason; }' },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(
        `${PRELUDE}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const reason = new Error('the handler failed');
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
let unhandled = 0;
process.on('unhandledRejection', (error) => {
  unhandled += 1;
  out('unhandled:' + (error === reason));
  setTimeout(() => listener.stop().then(() => out('stopped, unhandled ' + unhandled)), 50);
});
${row.setup}
listener.on('result', ${row.handler});
korvane.call('emit', 'one', '');
`,
        { timeoutMs: 20000 * slow },
      );
      assertClean(run);
      assert.deepEqual(lines(run), ['unhandled:true', 'stopped, unhandled 1'], story(run));
    });
  }
});

describe("a stop's callback comes after the last result and 'end', with a large backlog still being delivered", { concurrency: 2 }, () => {
  // The JavaScript thread takes nothing until the bound is full, then the
  // first result asks for the stop: 1,024 results of 1 ms each, in many
  // turns of delivery, are still to come while the stop's round is done.
  const rows = [
    {
      name: 'StopListenToResult(onStopped)',
      source: `let received = 0;
korvane.StartListenToResult(1, backend('ok'), () => {
  received += 1;
  Atomics.wait(nap, 0, 0, 1);
  if (received === 1) out('stop:' + korvane.StopListenToResult(() => out('stop callback after ' + received)));
}, () => out('complete:' + received));
korvane.CallAsyncFunction('emit_n', '3000', '');`,
      stdout: ['full:1024', 'stop:true', 'complete:1024', 'stop callback after 1024'],
    },
    {
      name: "listener.stop()",
      source: `let received = 0;
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
listener.on('result', () => {
  received += 1;
  Atomics.wait(nap, 0, 0, 1);
  if (received === 1) listener.stop().then(() => out('stop resolved after ' + received));
});
listener.on('end', () => out('end:' + received));
korvane.call('emit_n', '3000', '');`,
      stdout: ['full:1024', 'end:1024', 'stop resolved after 1024'],
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(`${PRELUDE}${busyUntilFull(slow, 1024)}${row.source}\nout('full:' + busyUntilFull());\n`, { timeoutMs: 40000 * slow });
      assertClean(run);
      assert.deepEqual(lines(run), row.stdout, story(run));
    });
  }
});
