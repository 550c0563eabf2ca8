'use strict';
// Start/stop cycles with results flowing, in one process: every cycle's
// results arrive in order and only in their own cycle, each listener
// completes once, and nothing arrives after its completion.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./harness');
const { scale, slow, figure, describe } = require('./stress-common');

test(`${scale.cycles} start/stop cycles with results flowing`, async (t) => {
  const cycles = scale.cycles;
  // Each real stop waits at least 30 ms.
  const run = await runScenario(`
const CYCLES = ${cycles};
const PER_CYCLE = 8;
const STOP_AT = 3;
const stats = { stopMinMs: Infinity, stopMaxMs: 0, cycles: 0, completes: 0, delivered: 0, misordered: 0, afterComplete: 0, dropped: 0 };
const rss0 = process.memoryUsage().rss;
const t0 = Date.now();
function cycle() {
  if (stats.cycles === CYCLES) {
    const ms = Date.now() - t0;
    console.log('FIGURE ' + JSON.stringify({ ...stats, ms, msPerCycle: ms / CYCLES,
      rssStartMb: rss0 / 1048576, rssEndMb: process.memoryUsage().rss / 1048576,
      maxRssMb: process.resourceUsage().maxRSS / 1024 }));
    return;
  }
  const c = stats.cycles++;
  let got = 0;
  let completed = false;
  const folder = korvane.StartListenToResult(0, backend('ok'), (r) => {
    if (completed) stats.afterComplete++;
    if (r !== 'c' + c + '-' + got) stats.misordered++;
    got++;
    stats.delivered++;
    // Stop from inside the result callback while the rest still flow.
    if (got === STOP_AT) {
      const s0 = process.hrtime.bigint();
      if (korvane.StopListenToResult() !== 'true') stats.misordered++;
      const ms = Number(process.hrtime.bigint() - s0) / 1e6;
      stats.stopMinMs = Math.min(stats.stopMinMs, ms);
      stats.stopMaxMs = Math.max(stats.stopMaxMs, ms);
    }
  }, () => {
    if (completed) stats.completes = -1e9;
    completed = true;
    stats.completes++;
    stats.dropped += PER_CYCLE - got;
    setImmediate(cycle);
  });
  if (folder !== backend('ok')) stats.misordered++;
  for (let j = 0; j < PER_CYCLE; j++) korvane.CallAsyncFunction('emit', 'c' + c + '-' + j, 'cb');
}
cycle();
`, { timeoutMs: (60000 + cycles * 100) * slow });
  assert.equal(run.signal, null, describe(run));
  assert.equal(run.timedOut, false, describe(run));
  assert.equal(run.code, 0, describe(run));
  const f = figure(run);
  assert.ok(f, describe(run));
  assert.equal(f.cycles, cycles);
  assert.equal(f.completes, cycles, 'each listener completes exactly once');
  assert.equal(f.misordered, 0, 'results arrive in order, in their own cycle');
  assert.equal(f.afterComplete, 0, 'no result after the completion');
  assert.ok(f.delivered >= cycles * 3, `${f.delivered} results delivered`);
  // A listener that polls back to back acknowledges at once; a real stop
  // still pauses its first 30 ms.
  assert.ok(f.stopMinMs >= 30, `a stop returned after ${f.stopMinMs} ms`);
  assert.equal(run.log.filter((m) => m === 'addon stopped listen ').length, cycles);
  assert.equal(run.log.filter((m) => m === 'Load DLL successful ').length, cycles);
  // A result the listener sent always reaches the callback before the
  // completion; only those still in the backend at its unload are dropped.
  assert.equal(run.log.filter((m) => m === 'sent Result to js').length, f.delivered, 'every result sent was delivered');
  t.diagnostic(`cycles ${cycles}: ${Math.round(f.ms)} ms (${f.msPerCycle.toFixed(1)} ms each), ` +
    `${f.delivered} delivered, ${f.dropped} still in the backend at its unload, ` +
    `stop ${f.stopMinMs.toFixed(1)}..${f.stopMaxMs.toFixed(1)} ms, RSS ${f.rssStartMb.toFixed(0)} -> ${f.rssEndMb.toFixed(0)} MiB, peak ${f.maxRssMb.toFixed(0)} MiB`);
});
