'use strict';
// Large results: ASCII ones of 128 KiB or more reach JavaScript as external
// strings over blocks of a pool that the add-on reuses once V8 has let go of
// a string; any other text is copied as before. The text must be the same
// either way, a block must never be reused under a string still alive, and
// strings alive when a Worker's isolate goes must not harm the process.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, repo, backendDir } = require('./harness');
const { PRELUDE, lines, story } = require('./listening');
const { slow } = require('./stress-common');

// Each row: what the backend is asked for, and the text JavaScript must see.
const rows = [
  { name: 'ASCII just under 128 KiB (copied)', fn: 'emit_size', param: '131071', expect: `'x'.repeat(131071)` },
  { name: 'ASCII of 128 KiB', fn: 'emit_size', param: '131072', expect: `'x'.repeat(131072)` },
  { name: 'ASCII of the largest result', fn: 'emit_size', param: '1048575', expect: `'x'.repeat(1048575)` },
  { name: 'non-ASCII throughout', fn: 'emit', param: `'\\u00e9'.repeat(100000)`, expect: `'\\u00e9'.repeat(100000)` },
  { name: 'ASCII but its last byte', fn: 'emit', param: `'x'.repeat(200000) + '\\u00e9'`, expect: `'x'.repeat(200000) + '\\u00e9'` },
  { name: 'ASCII but one byte in the middle', fn: 'emit', param: `'x'.repeat(99999) + '\\u00ff' + 'x'.repeat(100000)`, expect: `'x'.repeat(99999) + '\\u00ff' + 'x'.repeat(100000)` },
  { name: 'invalid UTF-8 first', fn: 'emit_hex', param: `'ff' + '78'.repeat(150000)`, expect: `'\\ufffd' + 'x'.repeat(150000)` },
  // Copied texts: ASCII ones become one-byte strings, so a byte of 0x80 or
  // more must be found wherever it lies in the scan's 64-byte steps.
  { name: 'short, its first byte not ASCII', fn: 'emit', param: `'\\u00e9' + 'x'.repeat(1000)`, expect: `'\\u00e9' + 'x'.repeat(1000)` },
  { name: 'short, a byte in a step not ASCII', fn: 'emit', param: `'x'.repeat(70) + '\\u00e9' + 'x'.repeat(70)`, expect: `'x'.repeat(70) + '\\u00e9' + 'x'.repeat(70)` },
  { name: 'short, a byte past the last step not ASCII', fn: 'emit', param: `'x'.repeat(128) + '\\u00e9'`, expect: `'x'.repeat(128) + '\\u00e9'` },
  { name: 'short, invalid UTF-8 last', fn: 'emit_hex', param: `'78'.repeat(100) + 'ff'`, expect: `'x'.repeat(100) + '\\ufffd'` },
  { name: 'ASCII of 100 KiB (copied)', fn: 'emit_size', param: '102400', expect: `'x'.repeat(102400)` },
  // Copied from a block of the pool from 32 KiB on, from the heap below.
  { name: 'ASCII just under 32 KiB', fn: 'emit_size', param: '32767', expect: `'x'.repeat(32767)` },
  { name: 'ASCII of 32 KiB', fn: 'emit_size', param: '32768', expect: `'x'.repeat(32768)` },
  { name: 'non-ASCII of 40,000 bytes', fn: 'emit', param: `'\u00e9'.repeat(20000)`, expect: `'\u00e9'.repeat(20000)` },
  // From 512 KiB on a text takes a block of the poll buffer's size, and an
  // ASCII one the poll buffer's own block: any other text must still be
  // decoded, however large.
  { name: 'non-ASCII of 512 KiB and 2 bytes', fn: 'emit', param: `'\\u00e9'.repeat(262145)`, expect: `'\\u00e9'.repeat(262145)` },
  { name: 'non-ASCII of the largest result', fn: 'emit', param: `'\\u00e9'.repeat(524287)`, expect: `'\\u00e9'.repeat(524287)` },
  { name: 'ASCII of 768 KiB but one character', fn: 'emit', param: `'x'.repeat(393216) + '\\u00e9' + 'x'.repeat(393214)`, expect: `'x'.repeat(393216) + '\\u00e9' + 'x'.repeat(393214)` },
];

test('a large result reads the same whether it is made external or copied', async () => {
  const run = await runScenario(
    `${PRELUDE}
const rows = [${rows.map((r) => `{ name: ${JSON.stringify(r.name)}, fn: ${JSON.stringify(r.fn)}, param: ${r.param}, expect: ${r.expect} }`).join(',\n')}];
let at = 0;
korvane.StartListenToResult(1, backend('ok'), (text) => {
  const row = rows[at++];
  out(row.name + ':' + (text === row.expect ? 'same' : 'differs, ' + text.length + ' characters'));
  if (at === rows.length) out('stop:' + korvane.StopListenToResult());
}, () => out('complete'));
for (const row of rows) korvane.CallAsyncFunction(row.fn, row.param, '');
`,
    { timeoutMs: 30000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(lines(run), [...rows.map((r) => `${r.name}:same`), 'stop:true', 'complete'], story(run));
});

// One two-byte character in ASCII text, at the start of each of the scan's
// four 16-byte lanes, across the first step's end and last: wherever it lies
// the text is not ASCII, in the first 64-byte step, in the bytes past the
// last step and in the last step, for texts copied into V8's heap from the
// heap and from the pool, and for those that would be external.
test('one non-ASCII character is found at any offset of the ASCII scan', async () => {
  const lengths = [64, 127, 4096, 204800];
  const cases = [];
  for (const length of lengths) {
    for (const offset of [0, 16, 32, 48, 62, length - 2]) {
      if (!cases.some((c) => c.length === length && c.offset === offset)) cases.push({ length, offset });
    }
  }
  const run = await runScenario(
    `${PRELUDE}
const cases = ${JSON.stringify(cases)};
const text = ({ length, offset }) => 'x'.repeat(offset) + '\\u00e9' + 'x'.repeat(length - offset - 2);
let at = 0;
korvane.StartListenToResult(1, backend('ok'), (got) => {
  const c = cases[at++];
  const want = text(c);
  out(c.length + ' bytes, at ' + c.offset + ':' + (got === want ? 'same' : 'differs at ' + [...got].findIndex((ch, i) => ch !== want[i])));
  if (at === cases.length) out('stop:' + korvane.StopListenToResult());
}, () => out('complete'));
for (const c of cases) korvane.CallAsyncFunction('emit', text(c), '');
`,
    { timeoutMs: 30000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(lines(run), [...cases.map((c) => `${c.length} bytes, at ${c.offset}:same`), 'stop:true', 'complete'], story(run));
});

// The strings of the first round stay referenced through collections while
// a second round of results is made: a block given back to the pool too
// early would be written with a later result's text under the live string.
// A full collection on demand, in a script of a scenario.
const GC = `require('node:v8').setFlagsFromString('--expose-gc');
const gc = require('node:vm').runInNewContext('gc');
`;

test('external strings kept alive keep their text while later results reuse the pool', async () => {
  const run = await runScenario(
    `${PRELUDE}${GC}
const SIZE = 262144;
const COUNT = 160;
const kept = [];
const expected = (i) => { const head = i + ':'; return head + 'x'.repeat(SIZE - head.length); };
korvane.StartListenToResult(1, backend('ok'), (text) => {
  // The first half stays referenced; the second half is dropped at once.
  if (kept.length < COUNT / 2) kept.push(text);
  if (text !== expected(received)) wrong += 1;
  received += 1;
  if (received % 20 === 0) gc();
  if (received === COUNT) {
    gc();
    out('received:' + received);
    out('wrong on arrival:' + wrong);
    out('kept intact:' + kept.every((t, i) => t === expected(i)));
    out('stop:' + korvane.StopListenToResult());
  }
}, () => out('complete'));
let received = 0;
let wrong = 0;
korvane.CallAsyncFunction('emit_lazy_size', COUNT + ' ' + SIZE, '');
`,
    { timeoutMs: 60000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(lines(run), ['received:160', 'wrong on arrival:0', 'kept intact:true', 'stop:true', 'complete'], story(run));
});

// Every string kept: the pool fills with strings V8 cannot collect, and the
// results past it must still come, whole and in order (copied once a short
// wait for blocks has run out), never a listener waiting for good.
test('large results keep coming when every string is kept past the pool', async () => {
  const run = await runScenario(
    `${PRELUDE}
const SIZE = 1048575;
const COUNT = 48;
const kept = [];
const expected = (i) => { const head = i + ':'; return head + 'x'.repeat(SIZE - head.length); };
korvane.StartListenToResult(1, backend('ok'), (text) => {
  kept.push(text);
  if (kept.length === COUNT) {
    out('received:' + kept.length);
    out('intact:' + kept.every((t, i) => t === expected(i)));
    out('stop:' + korvane.StopListenToResult());
  }
}, () => out('complete'));
korvane.CallAsyncFunction('emit_lazy_size', COUNT + ' ' + SIZE, '');
`,
    { timeoutMs: 60000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(lines(run), ['received:48', 'intact:true', 'stop:true', 'complete'], story(run));
});

// The pool full of strings kept alive, a large result waits for a block
// (up to 30 ms, then it is copied). Each round asks for one result, and once
// the listener waits for a block drops the oldest string: the collection
// that gives its block back must wake the listener at once. Without the
// wake every round would last the rest of the 30 ms (17 to 28 ms here, on a
// quiet machine or a loaded one); with it the listener has mostly gone on
// before the collection returns, and a loaded machine delays a few rounds
// by a few ms. The middle round tells them apart whatever a few rounds do.
// A round whose result came without waiting (this thread was held up past
// the 30 ms) is not counted; only the strings that hold a block (external
// ones, which V8 counts as external memory) are kept, so that the pool is
// full again for the next round.
test('a block given back to a full pool wakes the large result that waits for it', async (t) => {
  const run = await runScenario(
    `${PRELUDE}${GC}
const fs = require('node:fs');
const logFile = require('node:path').join(HERE, 'logs', 'addon.log');
const count = (pattern) => (fs.readFileSync(logFile, 'latin1').match(pattern) || []).length;
const polled = () => count(/\\tget Result from dll\\(/g);
const sent = () => count(/\\tsent Result to js\\r\\n/g);
const nap = new Int32Array(new SharedArrayBuffer(4));
const ROUNDS = 40;
// 19 strings and the poll buffer take the pool's 20 MiB.
const FULL = 19;
const MOST = FULL + 3 * ROUNDS;
const pooled = [];
const rounds = [];
let requested = 0;
let received = 0;
let skipped = 0;
let done = false;
// One result at a time: the listener never runs ahead of this thread.
const request = () => {
  requested += 1;
  korvane.CallAsyncFunction('emit_size', '1048575', '');
};
const finish = () => {
  done = true;
  rounds.sort((a, b) => a - b);
  const middle = rounds[ROUNDS / 2];
  out('middle round:' + (middle === undefined ? rounds.length + ' rounds only' : middle < 10 ? 'under 10 ms' : middle.toFixed(1) + ' ms'));
  process.stderr.write('rounds (ms): ' + rounds.map((r) => r.toFixed(1)).join(' ') + ', ' + skipped + ' not counted\\n');
  out('stop:' + korvane.StopListenToResult());
};
const round = () => {
  if (rounds.length === ROUNDS || received === MOST) return finish();
  request();
  if (pooled.length < FULL) return;
  // The listener has polled it and waits for a block.
  while (polled() < requested) Atomics.wait(nap, 0, 0, 0.2);
  Atomics.wait(nap, 0, 0, 1);
  const before = sent();
  pooled.shift();
  gc();
  if (before === requested) {
    skipped += 1;
    return;
  }
  const given = performance.now();
  while (sent() < requested) Atomics.wait(nap, 0, 0, 0.1);
  rounds.push(performance.now() - given);
};
let external = process.memoryUsage().external;
korvane.StartListenToResult(1, backend('ok'), (text) => {
  if (process.memoryUsage().external - external > 524288) pooled.push(text);
  received += 1;
  if (!done) round();
  external = process.memoryUsage().external;
}, () => out('complete'));
request();
`,
    { timeoutMs: 60000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  t.diagnostic(run.stderr.trim());
  assert.deepEqual(lines(run), ['middle round:under 10 ms', 'stop:true', 'complete'], story(run));
});

// The JavaScript thread held up while the listener queues results up to its
// bound: more copies than the pool's blocks hold, so the rest are copied
// into the heap, and every one must still arrive whole and in order.
test('middling results that outrun the pool arrive whole and in order', async () => {
  const run = await runScenario(
    `${PRELUDE}
const SIZE = 102400;
const COUNT = 600;
const expected = (i) => { const head = i + ':'; return head + 'x'.repeat(SIZE - head.length); };
let received = 0;
let wrong = 0;
korvane.StartListenToResult(1, backend('ok'), (text) => {
  if (received === 0) {
    const until = Date.now() + 500;
    while (Date.now() < until);
  }
  if (text !== expected(received)) wrong += 1;
  received += 1;
  if (received === COUNT) {
    out('received:' + received + ', wrong:' + wrong);
    out('stop:' + korvane.StopListenToResult());
  }
}, () => out('complete'));
korvane.CallAsyncFunction('emit_lazy_size', COUNT + ' ' + SIZE, '');
`,
    { timeoutMs: 60000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(lines(run), ['received:600, wrong:0', 'stop:true', 'complete'], story(run));
});

// A large text goes to V8 in the poll buffer's own block, and a block that
// held an earlier string takes its place (as it does when a listener
// starts): the buffer must be all zero again, or a later result without its
// NUL reads on into that string's text.
test('a result without its NUL after large ones reads only its own bytes', async () => {
  const run = await runScenario(
    `${PRELUDE}${GC}
const SIZE = 1048575;
let kept = null;
const next = (then) => setImmediate(() => { gc(); then(); });
// "abc" without its NUL, its length out of range: read up to the first NUL.
const short = () => korvane.CallAsyncFunction('emit_hex', '616263:-5', '');
const shown = (text) => (text === 'abc' ? text : text.slice(0, 3) + ' and ' + (text.length - 3) + ' characters more');
function second() {
  korvane.StartListenToResult(1, backend('ok'), (text) => {
    out('second listener:' + shown(text));
    out('stop:' + korvane.StopListenToResult());
  }, () => out('complete'));
  short();
}
let big = 0;
korvane.StartListenToResult(1, backend('ok'), (text) => {
  if (!text.startsWith('abc')) {
    big += 1;
    if (big < 4) return next(() => korvane.CallAsyncFunction('emit_size', String(SIZE), ''));
    kept = text;
    return next(short);
  }
  out('after ' + big + ' large:' + shown(text));
  out('stop:' + korvane.StopListenToResult());
}, () => {
  out('complete');
  kept = null;
  next(second);
});
korvane.CallAsyncFunction('emit_size', String(SIZE), '');
`,
    { timeoutMs: 30000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(
    lines(run),
    ['after 4 large:abc', 'stop:true', 'complete', 'second listener:abc', 'stop:true', 'complete'],
    story(run),
  );
});

// A Worker listens first and keeps large results; whatever ends it, V8
// disposes of the strings at its isolate's teardown, into a pool that
// outlives it, and the process goes on (its own strings and collections).
function workerBody() {
  return `
const { parentPort } = require('node:worker_threads');
const k = require(${JSON.stringify(repo)});
const kept = [];
k.StartListenToResult(1, ${JSON.stringify(backendDir('ok'))}, (text) => {
  kept.push(text);
  if (kept.length === 40) parentPort.postMessage('kept ' + kept.every((t) => t.length === 262144));
}, () => parentPort.close());
k.CallAsyncFunction('emit_lazy_size', '40 262144', '');
parentPort.on('message', (m) => {
  if (m === 'exit') process.exit(0);
  if (m === 'stop') k.StopListenToResult();
});
`;
}

for (const row of [
  { name: 'worker.terminate()', end: 'terminate', workerExit: 1 },
  { name: 'process.exit() in the Worker', end: 'exit', workerExit: 0 },
  { name: 'its natural end after a stop', end: 'stop', workerExit: 0 },
]) {
  test(`a Worker that ends by ${row.name} with external strings alive leaves the process unharmed`, async () => {
    const run = await runScenario(
      `${GC}
const { Worker } = require('node:worker_threads');
const w = new Worker(${JSON.stringify(workerBody())}, { eval: true });
w.on('message', (m) => {
  console.log('worker says ' + m);
  if (${JSON.stringify(row.end)} === 'terminate') w.terminate();
  else w.postMessage(${JSON.stringify(row.end)});
});
w.on('exit', (code) => {
  console.log('worker exit ' + code);
  const texts = [];
  for (let i = 0; i < 200; i++) texts.push('y'.repeat(100000) + i);
  gc();
  console.log('main goes on ' + texts.length);
});
`,
      { preamble: false, timeoutMs: 30000 * slow },
    );
    assert.equal(run.signal, null, story(run));
    assert.equal(run.code, 0, story(run));
    assert.deepEqual(lines(run), ['worker says kept true', `worker exit ${row.workerExit}`, 'main goes on 200'], story(run));
  });
}
