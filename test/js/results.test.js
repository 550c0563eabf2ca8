'use strict';
// What the listener hands to the result callback, and how it keeps up.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir, jsonLines, inLog, cutForLog, assertInterleaved } = require('./harness');

const OK = backendDir('ok');
const LIB = `${OK}/libsarnwick.so`;

const hex = (bytes) => Buffer.from(bytes, 'latin1').toString('hex');

// Starts listening, makes each call in `calls` ([name, param]) and, once as
// many results as calls have come, stops and prints every callback's
// { argc, type, global, text } (text left out above `keep` characters, with
// its length and whether it is all 'x' instead).
const delivering = (calls, { keep = 4096 } = {}) => `
const seen = [];
korvane.StartListenToResult(1, backend('ok'), function (...args) {
  const text = args[0];
  const entry = { argc: args.length, type: typeof text, global: this === globalThis };
  if (typeof text === 'string' && text.length > ${keep}) Object.assign(entry, { length: text.length, allX: /^x*$/.test(text) });
  else entry.text = text;
  seen.push(entry);
  if (seen.length === ${calls.length}) console.log(JSON.stringify({ seen, stop: korvane.StopListenToResult() }));
}, () => {});
for (const [name, param] of ${JSON.stringify(calls)}) korvane.CallAsyncFunction(name, param, '');
`;

// A result written as `bytes` and reported with `reported`: the text the
// callback gets and the log line.
for (const { label, bytes, reported, text, logged } of [
  { label: 'five letters, NUL counted', bytes: 'hello\0', reported: 6, text: 'hello', logged: 'hello' },
  { label: 'five letters, NUL not counted', bytes: 'hello\0', reported: 5, text: 'hello', logged: 'hello' },
  { label: 'an empty text', bytes: '', reported: 0, text: '', logged: '' },
  { label: 'a text reported as empty', bytes: 'abc\0', reported: 0, text: '', logged: 'abc' },
  { label: 'h i NUL NUL, length 4', bytes: 'hi\0\0', reported: 4, text: 'hi\0', logged: 'hi' },
  { label: 'h i NUL NUL, length 3', bytes: 'hi\0\0', reported: 3, text: 'hi', logged: 'hi' },
  { label: 'an embedded NUL', bytes: 'a\0b\0', reported: 4, text: 'a\0b', logged: 'a' },
  { label: 'a length short of the text', bytes: 'abcd\0', reported: 2, text: 'ab', logged: 'abcd' },
  {
    label: 'invalid UTF-8',
    bytes: 'a\xffb\xed\xa0\x80\xe2\x82\0',
    reported: 9,
    text: 'a\ufffdb\ufffd\ufffd\ufffd\ufffd',
    logged: 'a\xffb\xed\xa0\x80\xe2\x82',
  },
]) {
  test(`a result of ${label} reaches the callback as ${JSON.stringify(text)}`, async () => {
    const run = await runScenario(delivering([['emit_hex', `${hex(bytes)}:${reported}`]]));
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(jsonLines(run), [{ seen: [{ argc: 1, type: 'string', global: true, text }], stop: 'true' }]);
    // The log holds bytes; `logged` is given byte for byte.
    const lines = run.log.filter((line) => line.startsWith('get Result from dll'));
    assert.deepEqual(lines, [`get Result from dll(${reported}): ${logged}`]);
    assert.equal(run.log[run.log.indexOf(lines[0]) + 1], 'sent Result to js');
  });
}

test('multi-byte UTF-8 results arrive as written', async () => {
  const texts = ['\u00e9t\u00e9', '\u20ac 12,50', '\u{1d11e}\u{1f600}', '\u4e2d\u6587 \u0639\u0631\u0628\u064a'];
  const run = await runScenario(delivering(texts.map((text) => ['emit', text])));
  assert.equal(run.code, 0, run.stderr);
  const [{ seen }] = jsonLines(run);
  assert.deepEqual(seen.map((entry) => entry.text), texts);
  assert.deepEqual(
    run.log.filter((line) => line.startsWith('get Result from dll')),
    texts.map((text) => `get Result from dll(${Buffer.byteLength(text) + 1}): ${inLog(text)}`),
  );
});

test('a result of 2,000 bytes arrives whole while its log line is cut', async () => {
  const run = await runScenario(delivering([['emit_size', '2000']], { keep: 1000 }));
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [{ seen: [{ argc: 1, type: 'string', global: true, length: 2000, allX: true }], stop: 'true' }]);
  const line = cutForLog(`get Result from dll(2000): ${'x'.repeat(2000)}`);
  assert.equal(line.length, 1022);
  assert.ok(run.log.includes(line));
});

test('a result that fills the whole 1 MiB buffer without a NUL arrives whole', async () => {
  const run = await runScenario(delivering([['emit_size', String(1 << 20)], ['emit', 'after']]));
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [
    {
      seen: [
        { argc: 1, type: 'string', global: true, length: 1 << 20, allX: true },
        { argc: 1, type: 'string', global: true, text: 'after' },
      ],
      stop: 'true',
    },
  ]);
  assert.ok(run.log.includes(cutForLog(`get Result from dll(1048576): ${'x'.repeat(2000)}`)));
  assert.ok(run.log.includes('get Result from dll(6): after'));
});

// Busy-waits, so nothing is delivered, until the log shows `count` results sent.
const busyUntilSent = (count) => `
const fs = require('node:fs');
const path = require('node:path');
const logFile = path.join(HERE, 'logs', 'addon.log');
const sentSoFar = () => (fs.readFileSync(logFile, 'latin1').match(/\\tsent Result to js\\r\\n/g) || []).length;
const nap = new Int32Array(new SharedArrayBuffer(4));
const deadline = Date.now() + 20000;
while (sentSoFar() < ${count} && Date.now() < deadline) Atomics.wait(nap, 0, 0, 5);
`;

const resultLines = (count) =>
  Array.from({ length: count }, (_, i) => [`get Result from dll(${String(i).length + 2}): r${i}`, 'sent Result to js']).flat();

test('results that pile up while the JavaScript thread is busy all arrive, in order', async () => {
  const count = 1000;
  const run = await runScenario(
    `
const got = [];
korvane.StartListenToResult(1, backend('ok'), (text) => {
  got.push(text);
  if (got.length === ${count}) console.log(JSON.stringify({ got, stop: korvane.StopListenToResult() }));
}, () => console.log(JSON.stringify('complete')));
korvane.CallAsyncFunction('emit_n', '${count}', '');
${busyUntilSent(count)}
console.log(JSON.stringify({ sentWhileBusy: sentSoFar(), deliveredWhileBusy: got.length }));
`,
    { timeoutMs: 40000 },
  );
  assert.equal(run.code, 0, run.stderr);
  const expected = Array.from({ length: count }, (_, i) => `r${i}`);
  assert.deepEqual(jsonLines(run), [
    { sentWhileBusy: count, deliveredWhileBusy: 0 },
    { got: expected, stop: 'true' },
    'complete',
  ]);
  assertInterleaved(
    run.log,
    [
      'begin listen to dll at interval of 1 ms',
      `dir path: ${OK}`,
      `try load dll :${LIB}`,
      'Load DLL successful ',
      `notify folder path: ${OK}`,
      'start',
      `begin call func emit_n paramLen(${String(count).length}), callback()`,
      'end call func emit_n',
      'start',
      `free ${LIB}`,
      'addon stopped listen ',
    ],
    resultLines(count),
    { after: 6, before: 8 },
  );
});

test('results queued when the listener ends come before the completion callback, none after', async () => {
  const count = 50;
  const run = await runScenario(`
const events = [];
korvane.StartListenToResult(1, backend('ok'), (text) => events.push(text), (...args) => {
  events.push({ complete: args.length });
  setTimeout(() => console.log(JSON.stringify(events)), 200);
});
korvane.CallAsyncFunction('emit_n', '${count}', '');
${busyUntilSent(count)}
events.push({ stop: korvane.StopListenToResult() });
`);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [
    [{ stop: 'true' }, ...Array.from({ length: count }, (_, i) => `r${i}`), { complete: 0 }],
  ]);
  assert.equal(run.log.filter((line) => line === 'sent Result to js').length, count);
  assert.equal(run.log.at(-1), 'addon stopped listen ');
});

test('a result callback may start the next request', async () => {
  const rounds = 200;
  const run = await runScenario(`
const got = [];
korvane.StartListenToResult(1, backend('ok'), (text) => {
  got.push(text);
  if (got.length < ${rounds}) korvane.CallAsyncFunction('emit', 'round ' + got.length, 'cb');
  else console.log(JSON.stringify({ got, stop: korvane.StopListenToResult() }));
}, () => {});
korvane.CallAsyncFunction('emit', 'round 0', 'cb');
`);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [{ got: Array.from({ length: rounds }, (_, i) => `round ${i}`), stop: 'true' }]);
  assert.equal(run.log.filter((line) => line === 'sent Result to js').length, rounds);
  assert.equal(run.log.filter((line) => line === 'Load DLL successful ').length, 1);
});
