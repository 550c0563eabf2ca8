'use strict';
// The delivery of results on the JavaScript thread gives the loop back in
// turns: timers and I/O run however fast the backend is and however slow
// the result callback, nothing is lost and the order holds. A result
// callback that returns a promise keeps its result counted against the
// bound until the promise settles.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./harness');
const { PRELUDE, lines, story } = require('./listening');
const { slow } = require('./stress-common');

// `spend(ms)` keeps the JavaScript thread busy; `sentSoFar()` counts the
// results the listener has polled and sent, from the log.
const TOOLS = `
const fs = require('node:fs');
const logFile = require('node:path').join(HERE, 'logs', 'addon.log');
const sentSoFar = () => (fs.readFileSync(logFile, 'latin1').match(/\\tsent Result to js\\r\\n/g) || []).length;
const spend = (ms) => { const until = performance.now() + ms; while (performance.now() < until); };
`;

test('a timer set before a stream that never runs dry fires while a slow result callback takes every result', async () => {
  const run = await runScenario(
    `${PRELUDE}${TOOLS}
let received = 0;
const setAt = performance.now();
setTimeout(() => {
  out('late:' + (performance.now() - setAt - 300 < ${1000 * slow}));
  out('results before:' + (received > 0));
  out('stop:' + korvane.StopListenToResult());
  process.exit(0);
}, 300);
korvane.StartListenToResult(1, backend('ok'), () => { received += 1; spend(1); }, () => {});
korvane.CallAsyncFunction('emit_lazy', '1000000000', '');
`,
    { timeoutMs: 20000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(lines(run), ['late:true', 'results before:true', 'stop:true'], story(run));
});

test('results delivered over many turns arrive all and in order, with the loop turning between them', async () => {
  const run = await runScenario(
    `${PRELUDE}
let received = 0;
let wrong = 0;
let ticks = 0;
let ticksDuring = -1;
const tick = () => { ticks += 1; if (received < 5000) setImmediate(tick); };
korvane.StartListenToResult(1, backend('ok'), (text) => {
  if (text !== 'r' + received) wrong += 1;
  if (received === 0) { ticks = 0; setImmediate(tick); }
  received += 1;
  const until = performance.now() + 0.05;
  while (performance.now() < until);
  if (received === 5000) {
    ticksDuring = ticks;
    out('received:' + received);
    out('wrong:' + wrong);
    out('loop turned:' + (ticksDuring > 0));
    out('stop:' + korvane.StopListenToResult());
  }
}, () => out('complete'));
korvane.CallAsyncFunction('emit_n', '5000', '');
`,
    { timeoutMs: 20000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(lines(run), ['received:5000', 'wrong:0', 'loop turned:true', 'stop:true', 'complete'], story(run));
});

// An async callback whose work is serialized (a database's writes, say)
// and takes 1 ms a result, 1,500 results: without the hold, every result is
// taken at once, and the listener polls them all while the work piles up.
for (const row of [
  { name: 'fulfilled', settle: 'resolve()' },
  { name: 'rejected, and the rejection still reported', settle: "reject(new Error('handler failed'))", rejects: true },
]) {
  test(`a result callback's promise holds its result against the bound until it settles (${row.name})`, async () => {
    const run = await runScenario(
      `${PRELUDE}${TOOLS}
let settled = 0;
let maxAhead = 0;
let reported = 0;
let chain = Promise.resolve();
process.on('unhandledRejection', () => { reported += 1; });
const work = () => new Promise((resolve) => setTimeout(resolve, 1));
korvane.StartListenToResult(1, backend('ok'), (text) => {
  const mine = chain.then(work);
  chain = mine;
  return new Promise((resolve, reject) => mine.then(() => {
    settled += 1;
    if (settled % 50 === 0) maxAhead = Math.max(maxAhead, sentSoFar() - settled);
    if (settled === 1500) {
      setTimeout(() => {
        out('held to the bound:' + (maxAhead <= 1025));
        out('rejections reported:' + (reported === ${row.rejects ? 1500 : 0}));
        out('stop:' + korvane.StopListenToResult());
      }, 50);
    }
    ${row.settle};
  }));
}, () => out('complete'));
korvane.CallAsyncFunction('emit_lazy', '1500', '');
`,
      { timeoutMs: 60000 * slow },
    );
    assert.equal(run.code, 0, story(run));
    assert.deepEqual(lines(run), ['held to the bound:true', 'rejections reported:true', 'stop:true', 'complete'], story(run));
  });
}

// The same through listen(): a for await loop whose body awaits 1 ms per
// result, and an async 'result' handler whose work is serialized. The
// results the loop has not reached, or the handler not finished, count
// against the bound.
for (const row of [
  {
    name: 'a for await loop',
    consume: `(async () => {
  for await (const text of listener) {
    await work();
    taken(text);
  }
})();`,
  },
  {
    name: "an async 'result' handler",
    consume: `let chain = Promise.resolve();
listener.on('result', async (text) => {
  const mine = chain.then(work);
  chain = mine;
  await mine;
  taken(text);
});`,
  },
]) {
  test(`listen(): ${row.name} holds the listener back to the bound`, async () => {
    const run = await runScenario(
      `${PRELUDE}${TOOLS}
const work = () => new Promise((resolve) => setTimeout(resolve, 1));
let settled = 0;
let wrong = 0;
let maxAhead = 0;
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
const taken = (text) => {
  if (text !== 'r' + settled) wrong += 1;
  settled += 1;
  if (settled % 50 === 0) maxAhead = Math.max(maxAhead, sentSoFar() - settled);
  if (settled === 1500) {
    out('held to the bound:' + (maxAhead <= 1026));
    out('wrong:' + wrong);
    listener.stop().then(() => out('stopped'));
  }
};
${row.consume}
korvane.call('emit_lazy', '1500', '');
`,
      { timeoutMs: 60000 * slow },
    );
    assert.equal(run.code, 0, story(run));
    assert.deepEqual(lines(run), ['held to the bound:true', 'wrong:0', 'stopped'], story(run));
  });
}

// Each result is asked for by the callback of the one before, which then
// runs on for up to 15 us; a listener that polls without a pause queues it
// some microseconds after the ask, often just as the JavaScript thread finds
// its queue empty and ends the delivery. A wake-up lost in between stops
// the chain.
test('results that each follow the delivery of the one before all arrive: none waits for a wake-up that never comes', async () => {
  const run = await runScenario(
    `${PRELUDE}
const ROUNDS = 3000;
let received = 0;
let wrong = 0;
korvane.StartListenToResult(0, backend('ok'), (text) => {
  if (text !== 'n' + received) wrong += 1;
  received += 1;
  if (received === ROUNDS) {
    out('received:' + received);
    out('wrong:' + wrong);
    out('stop:' + korvane.StopListenToResult());
    return;
  }
  korvane.CallAsyncFunction('emit', 'n' + received, '');
  const until = performance.now() + Math.random() * 0.015;
  while (performance.now() < until);
}, () => out('complete'));
korvane.CallAsyncFunction('emit', 'n0', '');
`,
    { timeoutMs: 60000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(lines(run), ['received:3000', 'wrong:0', 'stop:true', 'complete'], story(run));
});
