'use strict';
// Shared pieces of the listener, stop and exit scenarios.
const assert = require('node:assert/strict');
const path = require('node:path');
const { backendDir } = require('./harness');

/** The library path the backend caller builds from a variant's folder. */
function libPath(variant) {
  return path.join(backendDir(variant), 'libsarnwick.so');
}

/**
 * Script text that a scenario puts first: `out(line)` prints one line of
 * its story, `ms(since)` the milliseconds since a `now()`, and
 * `whenTraced(line, then)` runs `then` once the fake backend has traced that
 * line (sync reads, so it works while the listener holds the only pool
 * thread); it returns the interval timer, for clearInterval.
 */
const PRELUDE = `
const out = (line) => console.log(line);
const now = () => process.hrtime.bigint();
const ms = (since) => Number(process.hrtime.bigint() - since) / 1e6;
const whenTraced = (line, then) => {
  const timer = setInterval(() => {
    let text = '';
    try { text = require('node:fs').readFileSync(process.env.KORVANE_FAKE_TRACE, 'utf8'); } catch {}
    if (text.split('\\n').includes(line)) { clearInterval(timer); then(); }
  }, 5);
  return timer;
};
`;

/**
 * Script text after PRELUDE: `busyUntilFull()` keeps the JavaScript thread
 * from taking any result until the listener has sent at least `atLeast`
 * (a busy machine may starve it for a while before) and then none for
 * 300 ms (its bound is full then, or the backend has no more), and returns
 * how many it sent, as its log counts them. `slow` scales the waits.
 */
function busyUntilFull(slow, atLeast = 1) {
  return `
const logFile = require('node:path').join(HERE, 'logs', 'addon.log');
const sentSoFar = () => {
  try { return (require('node:fs').readFileSync(logFile, 'latin1').match(/\\tsent Result to js\\r\\n/g) || []).length; } catch { return 0; }
};
const nap = new Int32Array(new SharedArrayBuffer(4));
const busyUntilFull = () => {
  let last = -1;
  let since = Date.now();
  const deadline = Date.now() + ${20000 * slow};
  for (;;) {
    const sent = sentSoFar();
    if (sent !== last) {
      last = sent;
      since = Date.now();
    } else if (sent >= ${atLeast} && Date.now() - since > ${300 * slow}) {
      return sent;
    }
    if (Date.now() > deadline) return sent;
    Atomics.wait(nap, 0, 0, 5);
  }
};
`;
}

/** The printed lines of a run, without the trailing empty one. */
function lines(run) {
  return run.stdout.split('\n').filter((line) => line !== '');
}

/** The value printed as `<key>:<value>` (the first such line). */
function printed(run, key) {
  const line = lines(run).find((l) => l.startsWith(`${key}:`));
  return line === undefined ? undefined : line.slice(key.length + 1);
}

/** Asserts that `items` occur in `list` in this order (others may lie between). */
function assertInOrder(list, items, what = 'list') {
  let at = 0;
  for (const item of items) {
    const found = list.indexOf(item, at);
    assert.notEqual(found, -1, `${what}: ${JSON.stringify(item)} missing after position ${at}:\n${list.join('\n')}`);
    at = found + 1;
  }
}

/**
 * Walks a trace taken with KORVANE_FAKE_TRACE_POLLS and returns how many
 * polls were inside the library at each line, so that a test can ask what
 * ran while a poll did.
 */
function pollsOpen(trace) {
  let open = 0;
  return trace.map((line) => {
    if (line === 'poll') open += 1;
    else if (line === 'poll returned') open -= 1;
    return { line, open };
  });
}

/**
 * Fails when the library's destructor ran while a poll was inside it. A
 * close never unmaps the library, so that is at the process's end.
 */
function assertNoPollAcrossUnload(trace) {
  for (const { line, open } of pollsOpen(trace)) {
    if (line === 'unload') assert.equal(open, 0, `library closed under a running poll:\n${trace.join('\n')}`);
  }
}

/**
 * Asserts that a scenario ended by itself with `code` and no signal, its
 * stderr matching `stderr` (a RegExp) or empty.
 */
function assertEnded(run, { code, stderr }) {
  assert.equal(run.timedOut, false, story(run));
  assert.equal(run.signal, null, story(run));
  assert.equal(run.code, code, story(run));
  if (stderr) assert.match(run.stderr, stderr, story(run));
  else assert.equal(run.stderr, '', story(run));
}

/** The trace without the poll lines. */
function withoutPolls(trace) {
  return trace.filter((line) => line !== 'poll' && line !== 'poll returned' && !line.startsWith('poll blocked'));
}

/** A failure message with what a scenario printed and logged. */
function story(run) {
  return [
    `code ${run.code} signal ${run.signal} timedOut ${run.timedOut} after ${run.elapsedMs} ms`,
    `stdout:\n${run.stdout}`,
    `stderr:\n${run.stderr}`,
    `log:\n${run.log.join('\n')}`,
    `trace:\n${run.trace.join('\n')}`,
  ].join('\n');
}

module.exports = {
  PRELUDE,
  busyUntilFull,
  libPath,
  lines,
  printed,
  assertInOrder,
  pollsOpen,
  assertNoPollAcrossUnload,
  assertEnded,
  withoutPolls,
  story,
};
