'use strict';
// Result callbacks whose promises never settle: each holds one place of the
// bound for good, never the rest; a listener that they hold back for long
// says so once.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./harness');
const { PRELUDE, busyUntilFull, lines, story } = require('./listening');
const { slow } = require('./stress-common');

const TOTAL = 3000;

// With the bound full, the first `pending` results get a promise that never
// settles; the rest are taken at once. All must arrive, in order.
const NEVER = (api, pending) => `${PRELUDE}${busyUntilFull(slow, 1024)}
let received = 0;
let wrong = 0;
const onResult = (text) => {
  if (text !== 'r' + received) wrong += 1;
  received += 1;
  if (received === ${TOTAL}) {
    out('received:' + received + ' wrong:' + wrong);
    done();
  }
  if (received <= ${pending}) return new Promise(() => {});
};
${
  api === 'listen'
    ? `const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
listener.on('result', onResult);
const done = () => listener.stop().then(() => out('stopped'));
korvane.call('emit_n', '${TOTAL}', '');`
    : `korvane.StartListenToResult(1, backend('ok'), onResult, () => out('stopped'));
const done = () => korvane.StopListenToResult(() => {});
korvane.CallAsyncFunction('emit_n', '${TOTAL}', '');`
}
out('full:' + busyUntilFull());
// A listener held back for good would never get there: it is seen to
// have got nothing for 5 s (with one place left each result is a round
// between the threads, slow on a loaded machine, but it goes on).
let seen = -1;
setInterval(() => {
  if (received === seen) {
    out('stalled at:' + received);
    process.exit(0);
  }
  seen = received;
}, ${5000 * slow}).unref();
`;

describe('callbacks whose promises never settle hold one place each, and the listener goes on', { concurrency: 4 }, () => {
  const rows = [
    { name: "listen(): 513 'result' handlers pending", api: 'listen', pending: 513 },
    { name: "listen(): 1,023 'result' handlers pending, one place left", api: 'listen', pending: 1023 },
    { name: 'StartListenToResult: 513 callbacks pending', api: 'raw', pending: 513 },
    { name: 'StartListenToResult: 1,023 callbacks pending, one place left', api: 'raw', pending: 1023 },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(NEVER(row.api, row.pending), { timeoutMs: 30000 * slow });
      assert.equal(run.code, 0, story(run));
      assert.equal(run.signal, null, story(run));
      assert.deepEqual(lines(run), ['full:1024', `received:${TOTAL} wrong:0`, 'stopped'], story(run));
      assert.equal(run.log.filter((line) => line === 'sent Result to js').length, TOTAL, story(run));
    });
  }
});

// A listener whose every result is held by a promise that never settles,
// and a backend with more results than the bound takes.
const HELD_FOR_GOOD = `const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
let received = 0;
listener.on('result', () => {
  received += 1;
  return new Promise(() => {});
});
listener.on('end', () => out('end:' + received));
korvane.call('emit_n', '2000', '');`;

test('a listener held back by pending promises for 5 s says so once: a process warning with the count, and a log line', async () => {
  const run = await runScenario(
    `${PRELUDE}
const started = Date.now();
process.on('warning', (warning) => {
  out('warning:' + warning.name + ':' + warning.code + ':' + (Date.now() - started >= 5000));
  out('message:' + warning.message);
  // Long enough for a second one to show.
  setTimeout(() => listener.stop().then(() => out('stopped')), 1500);
});
${HELD_FOR_GOOD}
`,
    { timeoutMs: 30000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.equal(run.signal, null, story(run));
  const got = lines(run);
  assert.deepEqual(got.filter((line) => !line.startsWith('message:')), [
    'warning:KorvaneWarning:KORVANE_HELD_BACK:true',
    'end:1024',
    'stopped',
  ], story(run));
  const message = got.find((line) => line.startsWith('message:'));
  assert.match(message, /polled nothing for 5 s/, story(run));
  assert.match(message, /1024 of the 1024 results it counts are held by pending promises, 1024 of them by async 'result' handlers/, story(run));
  const said = run.log.filter((line) => line.startsWith('no room for results for '));
  assert.equal(said.length, 1, story(run));
  assert.match(said[0], /^no room for results for \d+ ms: 1024 counted, 1024 of them held by pending promises$/, story(run));
});

// The JavaScript thread takes no result until the wait for room is past its
// 5 s: then nothing is held yet, and the listener waits on. The first
// handler's promise that stays pending must wake it to say so.
test('a listener held back by promises that only come after 5 s says so as they come', async () => {
  const run = await runScenario(
    `${PRELUDE}${busyUntilFull(slow, 1024)}
process.on('warning', (warning) => out('warning:' + warning.name + ':' + warning.code));
${HELD_FOR_GOOD}
out('full:' + busyUntilFull());
// Past the notice's time, counted from when the bound filled.
Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 5000);
// A notice that never comes leaves the listener waiting: the row stops it
// after a while all the same.
const stopSoon = setTimeout(() => listener.stop().then(() => out('stopped')), ${3000 * slow});
process.on('warning', () => {
  clearTimeout(stopSoon);
  // Long enough for a second one to show.
  setTimeout(() => listener.stop().then(() => out('stopped')), 1000);
});
`,
    { timeoutMs: 30000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.equal(run.signal, null, story(run));
  assert.deepEqual(lines(run), ['full:1024', 'warning:KorvaneWarning:KORVANE_HELD_BACK', 'end:1024', 'stopped'], story(run));
  const said = run.log.filter((line) => line.startsWith('no room for results for '));
  assert.equal(said.length, 1, story(run));
  assert.match(said[0], /^no room for results for \d+ ms: 1024 counted, \d+ of them held by pending promises$/, story(run));
});
