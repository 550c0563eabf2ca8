'use strict';
// One phase of the benchmark in a fresh process, with the add-on or the
// peer; prints one JSON line. Run by bench/run.js:
//
//   node bench/phase.js <ours|ours-napi|peer|napi|napib|base> <phase> <backend folder> [arguments...]
//
//   calls <count>                    CallAsyncFunction("noop") back to back
//   results <count> <bytes>          bursts of results, all ready at once
//   decode <count> <bytes>           the host's own UTF-8 decoding alone
//   latency <interval ms> <count>    results ready at random moments
//   idle <interval ms> <seconds>     a listener with nothing to deliver
//   slow <count> <bytes> <ms>        results made when polled, a result
//                                    callback that takes <ms> each
//   stop <samples>                   the JS thread's block by each form of stop
//   stoplag <block ms> <sync|async>  a 1 ms timer's largest gap during a stop
//                                    while a poll is blocked in the backend
//   gap <seconds> <ms>               a 1 ms timer's largest gap while a backend
//                                    that always has a result feeds a callback
//                                    that takes <ms> each
//   slowasync <count> <bytes> <ms>   as slow, with an async callback whose
//                                    awaited work (serialized) takes <ms>
//   slowiter <count> <bytes> <ms>    the same through for await over listen()
//   eventson <count> <bytes> <ms> <high water mark>
//                                    the same through for await over
//                                    events.on(listener, 'result') with
//                                    that highWaterMark
//   mixed <seconds> <slice>          calls in slices of <slice>, the loop
//                                    given back between them, while a backend
//                                    that always has a result feeds a listener
//
// "ours" is the package with its NAN build; "ours-napi" the same package
// over its Node-API build (build/Release/Korvane_napi.node). "peer" is koffi from JavaScript; "napi" the
// Node-API peer with one thread-safe call per result, "napib" the same with
// a batched doorbell. "base" instead of "ours" loads the package in
// KORVANE_BENCH_BASELINE (a build of an earlier version), for figures side
// by side with today's.
const fs = require('node:fs');
const path = require('node:path');

const [impl, phase, folder, ...args] = process.argv.slice(2);
const repo = path.resolve(__dirname, '..');
const packages = { ours: repo, 'ours-napi': repo, base: process.env.KORVANE_BENCH_BASELINE };

// The package loads build/Release/Korvane.node of the folder KORVANE_PREBUILD
// names: a folder whose only build is a link to the Node-API one
// (KORVANE_BENCH_NAPI_FILE: another file of it, such as an earlier build's).
function stageNapiBuild() {
  const built = path.resolve(process.env.KORVANE_BENCH_NAPI_FILE || path.join(repo, 'build', 'Release', 'Korvane_napi.node'));
  if (!fs.existsSync(built)) throw new Error(`${built} is missing; run "node scripts/build.js" first`);
  const release = path.join(repo, 'build-bench', 'napi-stage', 'build', 'Release');
  const link = path.join(release, 'Korvane.node');
  fs.mkdirSync(release, { recursive: true });
  let current = null;
  try {
    current = fs.readlinkSync(link);
  } catch {
    // no link yet
  }
  // Replaced whole, by a rename: a phase run by hand beside another finds
  // a link, never a missing one.
  if (current !== built) {
    const made = `${link}.${process.pid}`;
    fs.symlinkSync(built, made);
    fs.renameSync(made, link);
  }
  return path.dirname(path.dirname(release));
}

function loadBridge() {
  if (impl === 'peer') return new (require('./peer').PeerBridge)();
  if (impl === 'napi' || impl === 'napib') return new (require('./napi-peer').NapiPeerBridge)(impl === 'napib');
  // Read once, when the add-on loads.
  if (impl === 'ours-napi') process.env.KORVANE_PREBUILD = stageNapiBuild();
  return require(packages[impl]);
}
const bridge = loadBridge();

// Each figure is the median of this many batches in the process, so that a
// short disturbance of the machine moves one batch, not the figure.
const BATCHES = 7;

const now = () => process.hrtime.bigint();
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
const msSince = (start) => Number(now() - start) / 1e6;

// CPU time of the JavaScript thread alone, in ns.
function jsThreadCpuNs() {
  const text = fs.readFileSync(`/proc/self/task/${process.pid}/schedstat`, 'utf8');
  return Number(text.split(' ')[0]);
}

function start(intervalMs, onResult) {
  let resolveDone;
  const done = new Promise((resolve) => (resolveDone = resolve));
  bridge.StartListenToResult(intervalMs, folder, onResult, () => resolveDone());
  return {
    stop: () => {
      bridge.StopListenToResult();
      return done;
    },
  };
}

async function calls(count) {
  const listener = start(1000, () => {});
  const call = () => bridge.CallAsyncFunction('noop', 'short parameter', 'bench');
  for (let i = 0; i < 2000; i++) call();
  const rates = [];
  for (let batch = 0; batch < BATCHES; batch++) {
    const begin = now();
    for (let i = 0; i < count; i++) call();
    rates.push(count / (msSince(begin) / 1000));
  }
  await listener.stop();
  return { calls_per_s: median(rates) };
}

// A burst of `count` results of `bytes` each; timed from the first to the
// last delivery, so the listener's pause before the first does not count.
function burst(count, bytes) {
  return new Promise((resolve) => {
    let received = 0;
    let wrong = 0;
    let first = null;
    let firstCpu = 0;
    let lastProgress = Date.now();
    let listener;
    const finish = async (timing) => {
      clearInterval(watchdog);
      await listener.stop();
      resolve({ count, received, lost: count - received + wrong, ...timing });
    };
    listener = start(10, (text) => {
      if (text.length !== bytes) wrong += 1;
      received += 1;
      lastProgress = Date.now();
      if (received === 1) {
        first = now();
        firstCpu = jsThreadCpuNs();
      } else if (received === count) {
        const seconds = msSince(first) / 1000;
        const cpuNs = jsThreadCpuNs() - firstCpu;
        finish({ seconds, per_s: (count - 1) / seconds, js_us_per_result: cpuNs / (count - 1) / 1000 });
      }
    });
    const watchdog = setInterval(() => {
      if (Date.now() - lastProgress > 3000) finish({ seconds: null, per_s: null, js_us_per_result: null });
    }, 250);
    bridge.CallAsyncFunction('burst', `${count} ${bytes}`, 'bench');
  });
}

async function results(count, bytes) {
  await burst(Math.min(1000, count), bytes); // warm-up: code paths, allocator, page cache
  const bursts = [];
  for (let batch = 0; batch < BATCHES; batch++) bursts.push(await burst(count, bytes));
  const perS = median(bursts.map((b) => b.per_s ?? 0));
  return {
    count,
    lost: bursts.reduce((sum, b) => sum + b.lost, 0),
    per_s: perS,
    js_us_per_result: median(bursts.map((b) => b.js_us_per_result ?? Infinity)),
    mb_per_s: (perS * bytes) / 1e6,
    // The process's peak, all batches and the warm-up included.
    peak_rss_mib: statusKib('VmHWM') / 1024,
  };
}

// Making host strings from UTF-8, which every delivery must do: the floor
// under large results on the JavaScript thread.
async function decode(count, bytes) {
  const buffer = Buffer.alloc(bytes, 'x');
  const rates = [];
  for (let batch = 0; batch < BATCHES; batch++) {
    const begin = now();
    for (let i = 0; i < count; i++) if (buffer.toString('utf8').length !== bytes) throw new Error('decode');
    rates.push((count * bytes) / 1e6 / (msSince(begin) / 1000));
  }
  return { mb_per_s: median(rates) };
}

function latency(intervalMs, count) {
  // Gaps spread the moments of readiness over the whole polling cycle.
  const minUs = 1000;
  const maxUs = (2 * intervalMs + 1) * 1000;
  return new Promise((resolve) => {
    const samples = [];
    const listener = start(intervalMs, (text) => {
      samples.push(Number(now() - BigInt(text)) / 1e6);
      if (samples.length === count) {
        listener.stop().then(() => {
          samples.sort((a, b) => a - b);
          const at = (q) => samples[Math.min(samples.length - 1, Math.ceil(q * samples.length) - 1)];
          resolve({ count, p50_ms: at(0.5), p99_ms: at(0.99), max_ms: samples[samples.length - 1] });
        });
      }
    });
    bridge.CallAsyncFunction('tick', `${count} ${minUs} ${maxUs}`, 'bench');
  });
}

async function idle(intervalMs, seconds) {
  const listener = start(intervalMs, () => {});
  bridge.CallAsyncFunction('noop', '', 'bench');
  await new Promise((resolve) => setTimeout(resolve, 300));
  const cpu = process.cpuUsage();
  const begin = now();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const used = process.cpuUsage(cpu);
  const wallUs = Number(now() - begin) / 1000;
  await listener.stop();
  return { cpu_percent: ((used.user + used.system) / wallUs) * 100 };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// RSS from /proc, in KiB.
function statusKib(key) {
  return Number(new RegExp(`${key}:\\s+(\\d+)`).exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
}

// Results of `bytes` made when polled, taken by `consume(text, index)`
// (which may return a promise); the peak RSS above the idle listener.
async function slowConsumer(count, bytes, listen) {
  let received = 0;
  let wrong = 0;
  let lastProgress = Date.now();
  let resolveDone;
  const done = new Promise((resolve) => (resolveDone = resolve));
  const check = (text, index) => {
    if (text.length !== bytes || !text.startsWith(`${index}:`)) wrong += 1;
    received += 1;
    lastProgress = Date.now();
    if (received === count) resolveDone();
  };
  const listener = listen(check);
  bridge.CallAsyncFunction('noop', '', 'bench');
  await sleep(300);
  // The peak counts from here on: the process idles with its listener.
  fs.writeFileSync('/proc/self/clear_refs', '5');
  const idleKib = statusKib('VmRSS');
  const begin = now();
  bridge.CallAsyncFunction('seq', `${count} ${bytes}`, 'bench');
  const watchdog = setInterval(() => {
    if (Date.now() - lastProgress > 5000) resolveDone();
  }, 250);
  await done;
  clearInterval(watchdog);
  const seconds = msSince(begin) / 1000;
  const peakKib = statusKib('VmHWM');
  await listener.stop();
  return {
    count,
    received,
    lost: count - received,
    in_order: wrong === 0 && received === count,
    peak_rss_mib_above_idle: (peakKib - idleKib) / 1024,
    idle_rss_mib: idleKib / 1024,
    seconds,
  };
}

function slow(count, bytes, callbackMs) {
  const nap = new Int32Array(new SharedArrayBuffer(4));
  let index = 0;
  return slowConsumer(count, bytes, (check) =>
    start(10, (text) => {
      check(text, index++);
      Atomics.wait(nap, 0, 0, callbackMs);
    }),
  );
}

// Work that the callbacks await one after another, as a database's writes.
function slowasync(count, bytes, callbackMs) {
  let index = 0;
  let queue = Promise.resolve();
  return slowConsumer(count, bytes, (check) =>
    start(10, async (text) => {
      const mine = index++;
      const turn = queue.then(() => sleep(callbackMs));
      queue = turn;
      await turn;
      check(text, mine);
    }),
  );
}

function slowiter(count, bytes, callbackMs) {
  return slowConsumer(count, bytes, (check) => {
    const listener = bridge.listen(folder, { intervalMs: 10 });
    (async () => {
      let index = 0;
      for await (const text of listener) {
        await sleep(callbackMs);
        check(text, index++);
        if (index === count) break;
      }
    })();
    return { stop: () => listener.stop() };
  });
}

// The README's loop that can be left without stopping the listener: its
// highWaterMark pauses the listener, which holds the rest back.
function eventson(count, bytes, callbackMs, highWaterMark) {
  const { on } = require('node:events');
  return slowConsumer(count, bytes, (check) => {
    const listener = bridge.listen(folder, { intervalMs: 10 });
    (async () => {
      let index = 0;
      for await (const [text] of on(listener, 'result', { close: ['end'], highWaterMark: Number(highWaterMark) })) {
        await sleep(callbackMs);
        check(text, index++);
        if (index === count) break;
      }
    })();
    return { stop: () => listener.stop() };
  });
}

// A backend that always has a result, a callback that keeps the JavaScript
// thread `callbackMs` on each: how long can a 1 ms timer wait?
async function gap(seconds, callbackMs) {
  let received = 0;
  const listener = start(1, () => {
    received += 1;
    const until = performance.now() + callbackMs;
    while (performance.now() < until);
  });
  bridge.CallAsyncFunction('seq', '1000000000 32', 'bench');
  while (received === 0) await sleep(1);
  let last = now();
  let maxGap = 0;
  const timer = setInterval(() => {
    const at = now();
    maxGap = Math.max(maxGap, Number(at - last) / 1e6);
    last = at;
  }, 1);
  await sleep(seconds * 1000);
  clearInterval(timer);
  const during = received;
  await listener.stop();
  return { seconds, callback_ms: callbackMs, results: during, max_gap_ms: maxGap };
}

// Calls and results at once: the JavaScript thread makes calls in slices
// and gives the loop back after each, so that results are delivered between
// them; the backend has a result at every poll.
async function mixed(seconds, slice) {
  let received = 0;
  let wrong = 0;
  const listener = start(1, (text) => {
    if (text.length !== 32) wrong += 1;
    received += 1;
  });
  bridge.CallAsyncFunction('seq', '1000000000 32', 'bench');
  while (received === 0) await sleep(1);
  const yieldLoop = () => new Promise((resolve) => setImmediate(resolve));
  const cpu = jsThreadCpuNs();
  const receivedBefore = received;
  let calls = 0;
  const begin = now();
  const until = begin + BigInt(seconds * 1e9);
  while (now() < until) {
    for (let i = 0; i < slice; i++) bridge.CallAsyncFunction('noop', 'short parameter', 'bench');
    calls += slice;
    await yieldLoop();
  }
  const elapsed = msSince(begin) / 1000;
  const results = received - receivedBefore;
  const cpuNs = jsThreadCpuNs() - cpu;
  await listener.stop();
  return {
    seconds: elapsed,
    calls_per_s: calls / elapsed,
    results_per_s: results / elapsed,
    wrong,
    js_cpu_percent: (cpuNs / 1e9 / elapsed) * 100,
  };
}

async function stop(samples) {
  const blocked = { sync: [], async: [] };
  for (let i = 0; i < samples; i++) {
    for (const form of ['sync', 'async']) {
      let resolveCompleted;
      const completed = new Promise((resolve) => (resolveCompleted = resolve));
      bridge.StartListenToResult(10, folder, () => {}, () => resolveCompleted());
      bridge.CallAsyncFunction('noop', '', 'bench');
      await sleep(20);
      let stopped = Promise.resolve();
      const begin = now();
      if (form === 'sync') {
        bridge.StopListenToResult();
      } else {
        stopped = new Promise((resolve) => bridge.StopListenToResult(() => resolve()));
      }
      blocked[form].push(msSince(begin));
      await Promise.all([stopped, completed]);
    }
  }
  return {
    samples,
    sync_ms: median(blocked.sync),
    sync_min_ms: Math.min(...blocked.sync),
    async_ms: median(blocked.async),
    async_max_ms: Math.max(...blocked.async),
  };
}

async function stoplag(blockMs, form) {
  start(10, () => {});
  bridge.CallAsyncFunction('block', String(blockMs), 'bench');
  // The listener polls every 10 ms: by now its poll is the blocked one.
  await sleep(50);
  let last = now();
  let gap = 0;
  const timer = setInterval(() => {
    const at = now();
    gap = Math.max(gap, Number(at - last) / 1e6);
    last = at;
  }, 1);
  const begin = now();
  if (form === 'async') {
    await new Promise((resolve) => bridge.StopListenToResult(() => resolve()));
  } else {
    bridge.StopListenToResult();
  }
  const stopMs = msSince(begin);
  // One more turn of the timer after a blocking stop, to see its gap.
  await sleep(5);
  clearInterval(timer);
  return { form, block_ms: blockMs, stop_ms: stopMs, max_gap_ms: gap };
}

const phases = { calls, results, decode, latency, idle, slow, slowasync, slowiter, eventson, gap, mixed, stop, stoplag };
phases[phase](...args.map((arg) => (/^-?\d/.test(arg) ? Number(arg) : arg))).then((outcome) => {
  process.stdout.write(`${JSON.stringify(outcome)}\n`);
});
