'use strict';
// Listener.pause() and resume(): paused, a listener delivers nothing and
// polls no more than its bound allows; resumed, it hands out what waited, in
// order, none lost. events.on() with a highWaterMark calls them.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./harness');
const { PRELUDE, lines, story } = require('./listening');
const { slow } = require('./stress-common');

// `sent()`: the results the listener has polled and sent so far.
const SETUP = `${PRELUDE}
const fs = require('node:fs');
const logFile = require('node:path').join(HERE, 'logs', 'addon.log');
const sent = () => (fs.readFileSync(logFile, 'latin1').match(/\\tsent Result to js\\r\\n/g) || []).length;
process.on('warning', (warning) => out('warning:' + warning.code));
`;

function assertClean(run) {
  assert.equal(run.timedOut, false, story(run));
  assert.equal(run.signal, null, story(run));
  assert.equal(run.code, 0, story(run));
}

test('paused, a listener delivers nothing to handlers or loops and polls up to its bound; resumed, every result comes in order', async () => {
  // 6 s paused: past the add-on's notice of a long wait for room, which a
  // pause must not turn into a warning.
  const run = await runScenario(
    `${SETUP}
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
out('pause returns the listener:' + (listener.pause() === listener));
const got = [];
const looped = [];
listener.on('result', (text) => {
  got.push(text);
  if (got.length === 3000) {
    out('handler:' + got.every((t, i) => t === 'r' + i));
    listener.stop().then(() => out('stopped'));
  }
});
(async () => {
  for await (const text of listener) looped.push(text);
  out('loop:' + looped.length + ':' + looped.every((t, i) => t === 'r' + i));
})();
korvane.call('emit_n', '3000', '');
setTimeout(() => {
  out('while paused: delivered ' + got.length + ', ' + looped.length + '; sent ' + sent());
  out('resume returns the listener:' + (listener.resume() === listener));
}, ${6000 * slow});
`,
    { timeoutMs: 40000 * slow },
  );
  assertClean(run);
  assert.deepEqual(lines(run), [
    'pause returns the listener:true',
    'while paused: delivered 0, 0; sent 1024',
    'resume returns the listener:true',
    'handler:true',
    'loop:3000:true',
    'stopped',
  ], story(run));
  // The add-on's own log line about the wait stands; no warning was emitted.
  assert.ok(run.log.some((line) => /^no room for results for \d+ ms: 1024 counted, 1024 of them held by pending promises$/.test(line)), story(run));
});

test("a listener stopped while paused hands out what waited, in order, before 'end'", async () => {
  const run = await runScenario(
    `${SETUP}
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
listener.pause();
const got = [];
listener.on('result', (text) => got.push(text));
listener.on('end', () => out('end:' + got.length + ':' + got.every((t, i) => t === 'r' + i)));
korvane.call('emit_n', '500', '');
const waitForAll = setInterval(() => {
  if (sent() < 500) return;
  clearInterval(waitForAll);
  out('before the stop:' + got.length);
  listener.stop().then(() => out('stopped'));
}, 5);
`,
    { timeoutMs: 20000 * slow },
  );
  assertClean(run);
  assert.deepEqual(lines(run), ['before the stop:0', 'end:500:true', 'stopped'], story(run));
});

test("events.on() with a highWaterMark pauses and resumes the listener; leaving its loop lets the listener go on", async () => {
  const run = await runScenario(
    `${SETUP}
const { on } = require('node:events');
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
let pauses = 0;
let resumes = 0;
const pause = listener.pause;
const resume = listener.resume;
listener.pause = function () { pauses += 1; return pause.call(this); };
listener.resume = function () { resumes += 1; return resume.call(this); };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
korvane.call('emit_n', '3000', '');
(async () => {
  let index = 0;
  let wrong = 0;
  let leftPaused = false;
  for await (const [text] of on(listener, 'result', { close: ['end'], highWaterMark: 100 })) {
    if (text !== 'r' + index) wrong += 1;
    index += 1;
    if (index % 100 === 0 || index > 2000) await sleep(1);
    // Left while the loop has the listener paused: behind from 2,000 on, it
    // soon has.
    leftPaused = pauses > resumes;
    if (index > 2000 && leftPaused) break;
  }
  out('loop: wrong ' + wrong + ', paused ' + (pauses > 0) + ', resumed ' + (resumes > 0) + ', left paused ' + leftPaused);
  // What the loop had buffered goes with it; the listener goes on from there.
  let next = null;
  listener.on('result', (text) => {
    const at = Number(text.slice(1));
    if (next === null) out('goes on from the loop:' + (at >= index));
    else if (at !== next) out('out of order:' + text);
    next = at + 1;
    if (next === 3000) listener.stop().then(() => out('stopped'));
  });
})();
`,
    { timeoutMs: 40000 * slow },
  );
  assertClean(run);
  assert.deepEqual(lines(run), ['loop: wrong 0, paused true, resumed true, left paused true', 'goes on from the loop:true', 'stopped'], story(run));
});

// A handler that paused the listener (as events.on()'s loop does) ends its
// pause when it is removed, whichever of the two names removes it.
for (const remove of ['removeListener', 'off']) {
  test(`${remove}() of the 'result' handler that paused the listener ends the pause`, async () => {
    const run = await runScenario(
      `${SETUP}
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
const all = [];
const pausing = (text) => {
  if (text !== 'r9') return;
  listener.pause();
  // Removed once the listener has sent every result, all of them held.
  const removeOnceSent = setInterval(() => {
    if (sent() < 100) return;
    clearInterval(removeOnceSent);
    out('paused at:' + all.length);
    listener.${remove}('result', pausing);
    // Held results go out at once, in turns; a pause that stays holds them
    // until the stop, which this row does not wait for.
    const until = Date.now() + ${5000 * slow};
    const waitForAll = setInterval(() => {
      if (all.length < 100 && Date.now() < until) return;
      clearInterval(waitForAll);
      out('after ${remove}:' + all.length + ':' + all.every((t, i) => t === 'r' + i));
      listener.stop().then(() => out('stopped'));
    }, 5);
  }, 5);
};
listener.on('result', (text) => all.push(text));
listener.on('result', pausing);
korvane.call('emit_n', '100', '');
`,
      { timeoutMs: 20000 * slow },
    );
    assertClean(run);
    assert.deepEqual(lines(run), ['paused at:10', `after ${remove}:100:true`, 'stopped'], story(run));
  });
}
