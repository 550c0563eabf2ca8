'use strict';
// A burst of results polled back to back: every one is delivered, in order,
// and the peak RSS is reported.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./harness');
const { scale, slow, figure, describe } = require('./stress-common');

test(`a burst of ${scale.burst} results, all delivered in order`, async (t) => {
  const count = scale.burst;
  const run = await runScenario(`
const fs = require('node:fs');
const COUNT = ${count};
let next = 0;
let firstBad = -1;
const rss0 = process.memoryUsage().rss;
const t0 = Date.now();
let stopMs = 0;
korvane.StartListenToResult(0, backend('ok'), (r) => {
  if (firstBad < 0 && r !== 'r' + next) firstBad = next;
  if (++next === COUNT) {
    const s0 = Date.now();
    korvane.StopListenToResult();
    stopMs = Date.now() - s0;
  }
}, () => {
  const ms = Date.now() - t0;
  const maxRssKb = process.resourceUsage().maxRSS;
  // Count the log's lines here (after the peak was taken) and drop the
  // file, so that the test does not parse millions of lines.
  const logFile = HERE + '/logs/addon.log';
  const text = fs.readFileSync(logFile, 'latin1');
  fs.unlinkSync(logFile);
  const count = (s) => text.split(s).length - 1;
  console.log('FIGURE ' + JSON.stringify({ received: next, firstBad, ms, stopMs,
    resultsPerSecond: Math.round(next / (ms / 1000)),
    rssStartMb: rss0 / 1048576, maxRssMb: maxRssKb / 1024,
    logGot: count('\\tget Result from dll('), logSent: count('\\tsent Result to js\\r\\n'),
    logMb: text.length / 1048576 }));
});
// Made one per poll, so the peak is the add-on's own, not the fake's store.
korvane.CallAsyncFunction('emit_lazy', String(COUNT), 'cb');
`, { timeoutMs: (60000 + count * 0.2) * slow });
  assert.equal(run.signal, null, describe(run));
  assert.equal(run.timedOut, false, describe(run));
  assert.equal(run.code, 0, describe(run));
  const f = figure(run);
  assert.ok(f, describe(run));
  assert.equal(f.firstBad, -1, `result ${f.firstBad} out of order`);
  assert.equal(f.received, count);
  assert.equal(f.logGot, count);
  assert.equal(f.logSent, count);
  t.diagnostic(`burst ${count}: ${f.ms} ms (${f.resultsPerSecond}/s), stop ${f.stopMs} ms, ` +
    `RSS at start ${f.rssStartMb.toFixed(0)} MiB, peak ${f.maxRssMb.toFixed(0)} MiB, log ${f.logMb.toFixed(0)} MiB`);
});
