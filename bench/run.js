'use strict';
// `npm run bench [-- --baseline <folder>]`: the add-on, its bounds and the
// peer, side by side in one run. Prints a table and writes bench/results.json.
//
// Every phase runs in a fresh process under a hard link (or copy) of node
// in build-bench/run/, beside the bounds' executable, so that the add-on,
// the bounds and the peer all log to build-bench/run/logs/addon.log. The
// noisy figures (calls/s, results/s and their bounds) are taken in rounds,
// ours and the peer's in turn, and their medians reported.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const repo = path.resolve(__dirname, '..');
const buildDir = path.join(repo, 'build-bench');
const runDir = path.join(buildDir, 'run');
const backendDir = path.join(buildDir, 'backend');
const resultsFile = path.join(__dirname, 'results.json');

const ROUNDS = 5;
// Per batch; each phase takes the median of 7 batches (bench/phase.js).
const CALLS = 4000;
const RESULTS = 4000;
const BIG = [
  // 1,000 a batch: a burst of 100 lasted 2.5 ms, shorter than a time slice
  // of the busy machine, and measured the scheduler more than the delivery.
  { key: '100k', bytes: 100 * 1024, count: 1000, label: 'MB/s, 100 KiB results' },
  // The largest result the 1 MiB buffer holds with its NUL.
  { key: '1m', bytes: 1048576 - 1, count: 30, label: 'MB/s, 1 MiB results' },
];
const INTERVALS = [1, 10];
const LATENCY_SAMPLES = 250;
const IDLE_SECONDS = 3;
// A slow consumer: results of 1 MiB made by the backend when polled, each
// taking the result callback 5 ms.
const SLOW = { count: 1500, bytes: 1048576 - 1, callbackMs: 5 };
// The README's events.on() loop with its highWaterMark, a 1 ms body.
const EVENTS_ON = { count: 100000, bytes: 10240, callbackMs: 1, highWaterMark: 100 };
// A consumer slower than a backend that always has a result: a 1 ms timer
// must still run.
const BUSY = { seconds: 2, callbackMs: 1 };
// Calls in slices of 200 while results flow, for 2 s.
const MIXED = { seconds: 2, slice: 200 };
const STOP_SAMPLES = 20;
// The log's cap for the capped log line: about 85,000 results' lines a file.
const LOG_CAP = 10000000;
const BLOCKED_POLL_MS = 2000;

// `--baseline <folder>` (or KORVANE_BENCH_BASELINE): a built checkout of an
// earlier version, whose results/s and slow consumer are measured beside ours.
const baselineArg = process.argv.indexOf('--baseline');
const BASELINE = baselineArg > 0 ? path.resolve(process.argv[baselineArg + 1]) : process.env.KORVANE_BENCH_BASELINE;
// Our Node-API build, by phase.js's name.
const NAPI_BUILDS = ['ours-napi'];

function fail(message) {
  console.error(`bench: ${message}`);
  process.exit(1);
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 180000, ...options });
  if (result.error) fail(`${command}: ${result.error.message}`);
  if (result.status !== 0) {
    process.stderr.write(result.stdout + result.stderr);
    fail(`"${path.basename(command)} ${args.join(' ')}" failed (${result.signal || `exit ${result.status}`})`);
  }
  return result.stdout;
}

function build() {
  for (const file of ['Korvane.node', 'Korvane_napi.node']) {
    if (!fs.existsSync(path.join(repo, 'build', 'Release', file))) fail(`build/Release/${file} is missing; run "node scripts/build.js" first`);
  }
  // The Node-API peer builds against this node's own headers, never
  // downloaded ones.
  const nodeInclude = path.join(path.dirname(path.dirname(process.execPath)), 'include', 'node');
  if (!fs.existsSync(path.join(nodeInclude, 'node_api.h'))) fail(`${nodeInclude} holds no node_api.h`);
  run('cmake', ['-S', __dirname, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', `-DNODE_INCLUDE_DIR=${nodeInclude}`]);
  run('cmake', ['--build', buildDir, '--parallel']);
  const node = path.join(runDir, 'node');
  fs.rmSync(node, { force: true });
  try {
    fs.linkSync(process.execPath, node);
  } catch {
    fs.copyFileSync(process.execPath, node);
    fs.chmodSync(node, 0o755);
  }
  return node;
}

const lastJson = (stdout) => JSON.parse(stdout.trim().split('\n').pop());

function phase(node, impl, name, ...args) {
  const stdout = run(node, [path.join(__dirname, 'phase.js'), impl, name, backendDir, ...args.map(String)], {
    cwd: runDir,
    env: BASELINE ? { ...process.env, KORVANE_BENCH_BASELINE: BASELINE } : process.env,
  });
  return lastJson(stdout);
}

function bounds() {
  return lastJson(run(path.join(runDir, 'korvane_bounds'), [path.join(backendDir, 'libsarnwick.so')], { cwd: runDir }));
}

// A result's two log lines, without and with KORVANE_LOG_MAX_BYTES, the
// first of the two in turn; each in a fresh process (the log reads the
// variable once).
function logCapRound(round) {
  const lines = (cap) =>
    lastJson(
      run(path.join(runDir, 'korvane_bounds'), ['--log-line'], {
        cwd: runDir,
        env: { ...process.env, KORVANE_LOG_DIR: '', KORVANE_LOG_MAX_BYTES: cap },
      }),
    ).result_lines_ns;
  const pair = {};
  for (const cap of round % 2 ? ['', String(LOG_CAP)] : [String(LOG_CAP), '']) pair[cap === '' ? 'uncapped' : 'capped'] = lines(cap);
  return pair;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// One progress line, rewritten in place on a terminal.
function progress(text) {
  if (process.stdout.isTTY) process.stdout.write(`${text.padEnd(60)}\r`);
  else if (text) console.log(text);
}

// The entry of `list` whose `key` is the median.
const medianEntry = (list, key) => {
  const sorted = [...list].sort((a, b) => (a[key] ?? 0) - (b[key] ?? 0));
  return sorted[(sorted.length - 1) >> 1];
};

function measure(node) {
  const rounds = {
    bounds: [],
    calls: [],
    peerCalls: [],
    napiCalls: [],
    results: [],
    peerResults: [],
    napiResults: [],
    napibResults: [],
    baseResults: [],
    baseCalls: [],
    mixed: [],
    napiMixed: [],
    logCap: [],
    // Our Node-API build, by phase.js's name: calls, results, mixed.
    ...Object.fromEntries(NAPI_BUILDS.map((impl) => [impl, { calls: [], results: [], mixed: [] }])),
    big: Object.fromEntries(BIG.map((size) => [size.key, { ours: [], napi: [], ...Object.fromEntries(NAPI_BUILDS.map((impl) => [impl, []])) }])),
  };
  const keyOf = { ours: '', peer: 'peer', napi: 'napi', napib: 'napib' };
  const listOf = (impl, what) =>
    NAPI_BUILDS.includes(impl) ? rounds[impl][what] : rounds[keyOf[impl] ? `${keyOf[impl]}${what[0].toUpperCase()}${what.slice(1)}` : what];
  for (let round = 1; round <= ROUNDS; round++) {
    progress(`round ${round}/${ROUNDS}: bounds, calls, results, mixed, large results ...`);
    rounds.bounds.push(bounds());
    rounds.logCap.push(logCapRound(round));
    // Each implementation goes first in turn.
    const impls = ['ours', 'peer', 'napi', 'napib', ...NAPI_BUILDS];
    const order = impls.map((_, i) => impls[(i + round - 1) % impls.length]);
    for (const impl of order) {
      // The batched form makes its calls as the per-call one does.
      if (impl !== 'napib') listOf(impl, 'calls').push(phase(node, impl, 'calls', CALLS));
      listOf(impl, 'results').push(phase(node, impl, 'results', RESULTS, 32));
      if (impl === 'ours' || impl === 'napi' || NAPI_BUILDS.includes(impl)) {
        listOf(impl, 'mixed').push(phase(node, impl, 'mixed', MIXED.seconds, MIXED.slice));
        for (const size of BIG) rounds.big[size.key][impl].push(phase(node, impl, 'results', size.count, size.bytes));
      }
    }
    if (BASELINE) {
      rounds.baseResults.push(phase(node, 'base', 'results', RESULTS, 32));
      rounds.baseCalls.push(phase(node, 'base', 'calls', CALLS));
    }
  }
  const big = {};
  for (const size of BIG) {
    progress(`${size.label} ...`);
    big[size.key] = {
      ours: medianEntry(rounds.big[size.key].ours, 'mb_per_s'),
      napi: medianEntry(rounds.big[size.key].napi, 'mb_per_s'),
      floor: phase(node, 'ours', 'decode', size.count, size.bytes),
      peer: phase(node, 'peer', 'results', size.count, size.bytes),
      base: BASELINE ? phase(node, 'base', 'results', size.count, size.bytes) : null,
    };
  }
  const latency = {};
  for (const interval of INTERVALS) {
    progress(`latency at ${interval} ms ...`);
    latency[interval] = {
      ours: phase(node, 'ours', 'latency', interval, LATENCY_SAMPLES),
      peer: phase(node, 'peer', 'latency', interval, LATENCY_SAMPLES),
    };
  }
  progress(`idle CPU over ${IDLE_SECONDS} s ...`);
  const idle = {
    ours: phase(node, 'ours', 'idle', 10, IDLE_SECONDS),
    floor: lastJson(run(path.join(runDir, 'korvane_bounds'), ['--idle', String(IDLE_SECONDS)], { cwd: runDir })),
    peer: phase(node, 'peer', 'idle', 10, IDLE_SECONDS),
  };
  progress(`slow consumer: ${SLOW.count} results of 1 MiB, ${SLOW.callbackMs} ms each ...`);
  const slowConsumer = {};
  for (const impl of ['ours', 'peer', ...(BASELINE ? ['base'] : [])]) {
    slowConsumer[impl] = phase(node, impl, 'slow', SLOW.count, SLOW.bytes, SLOW.callbackMs);
  }
  progress('slow asynchronous consumers: an async callback, a for await loop ...');
  slowConsumer.async = phase(node, 'ours', 'slowasync', SLOW.count, SLOW.bytes, SLOW.callbackMs);
  slowConsumer.iterator = phase(node, 'ours', 'slowiter', SLOW.count, SLOW.bytes, SLOW.callbackMs);
  progress(`events.on() loop: ${EVENTS_ON.count} results of 10 KiB, ${EVENTS_ON.callbackMs} ms each ...`);
  slowConsumer.eventsOn = phase(node, 'ours', 'eventson', EVENTS_ON.count, EVENTS_ON.bytes, EVENTS_ON.callbackMs, EVENTS_ON.highWaterMark);
  progress(`busy consumer: ${BUSY.callbackMs} ms a result for ${BUSY.seconds} s ...`);
  const busy = phase(node, 'ours', 'gap', BUSY.seconds, BUSY.callbackMs);
  const napiBusy = Object.fromEntries(NAPI_BUILDS.map((impl) => [impl, phase(node, impl, 'gap', BUSY.seconds, BUSY.callbackMs)]));
  progress('stops: the JS thread blocked, a timer during a blocked poll ...');
  const stops = {
    blocked: phase(node, 'ours', 'stop', STOP_SAMPLES),
    lag: phase(node, 'ours', 'stoplag', BLOCKED_POLL_MS, 'async'),
    lagSync: phase(node, 'ours', 'stoplag', BLOCKED_POLL_MS, 'sync'),
  };
  progress('');
  return { rounds, big, latency, idle, slowConsumer, busy, napiBusy, stops };
}

// Our Node-API build `impl` against the NAN build, the Node-API peer and
// (for the thread-safe function) the uv_async wake-up: each ratio paired
// within each round.
function summariseNapiBuild(rounds, impl, spread, napiBusy) {
  const mine = rounds[impl];
  const pick = (list, key) => list.map((entry) => entry[key]);
  const paired = (ours, theirs, key) => spread(ours.map((x, i) => (x[key] ?? 0) / theirs[i][key]));
  const against = (calls, results, mixed, big, batched) => ({
    calls: paired(mine.calls, calls, 'calls_per_s'),
    results: paired(mine.results, results, 'per_s'),
    ...(batched ? { resultsBatched: paired(mine.results, batched, 'per_s') } : {}),
    jsUs: paired(mine.results, results, 'js_us_per_result'),
    mixedCalls: paired(mine.mixed, mixed, 'calls_per_s'),
    mixedResults: paired(mine.mixed, mixed, 'results_per_s'),
    ...Object.fromEntries(BIG.map((size) => [`mb_${size.key}`, paired(rounds.big[size.key][impl], big(size.key), 'mb_per_s')])),
  });
  return {
    calls: spread(pick(mine.calls, 'calls_per_s')),
    results: spread(pick(mine.results, 'per_s')),
    jsUs: spread(pick(mine.results, 'js_us_per_result')),
    mixedCalls: spread(pick(mine.mixed, 'calls_per_s')),
    mixedResults: spread(pick(mine.mixed, 'results_per_s')),
    big: Object.fromEntries(BIG.map((size) => [size.key, medianEntry(rounds.big[size.key][impl], 'mb_per_s')])),
    lost: [...mine.results, ...BIG.flatMap((size) => rounds.big[size.key][impl])].reduce((sum, entry) => sum + entry.lost, 0),
    mixedWrong: mine.mixed.reduce((sum, m) => sum + m.wrong, 0),
    busy: napiBusy[impl],
    toNan: against(rounds.calls, rounds.results, rounds.mixed, (key) => rounds.big[key].ours),
    toPeer: against(rounds.napiCalls, rounds.napiResults, rounds.napiMixed, (key) => rounds.big[key].napi, rounds.napibResults),
  };
}

function summarise({ rounds, big, latency, idle, slowConsumer, busy, napiBusy, stops }) {
  const pick = (list, key) => list.map((entry) => entry[key]);
  const spread = (values) => ({ median: median(values), min: Math.min(...values), max: Math.max(...values) });
  const b = (key) => spread(pick(rounds.bounds, key));
  const perS = (ns) => 1e9 / ns;
  const lostIn = (list) => list.reduce((sum, entry) => sum + entry.lost, 0);
  return {
    logCap: {
      uncapped: spread(pick(rounds.logCap, 'uncapped')),
      capped: spread(pick(rounds.logCap, 'capped')),
      ratio: spread(rounds.logCap.map((pair) => pair.capped / pair.uncapped)),
    },
    calls: spread(pick(rounds.calls, 'calls_per_s')),
    peerCalls: spread(pick(rounds.peerCalls, 'calls_per_s')),
    callsBound: spread(pick(rounds.bounds, 'call_bound_ns').map(perS)),
    results: spread(pick(rounds.results, 'per_s')),
    peerResults: spread(pick(rounds.peerResults, 'per_s')),
    resultsBound: spread(pick(rounds.bounds, 'result_bound_ns').map(perS)),
    resultsWakeBound: spread(pick(rounds.bounds, 'result_wake_bound_ns').map(perS)),
    // Each round's ours over that round's bound or peer: drifts between
    // rounds cancel out.
    paired: {
      callsBound: spread(rounds.calls.map((c, i) => c.calls_per_s * rounds.bounds[i].call_bound_ns * 1e-9)),
      callsPeer: spread(rounds.calls.map((c, i) => c.calls_per_s / rounds.peerCalls[i].calls_per_s)),
      resultsBound: spread(rounds.results.map((r, i) => r.per_s * rounds.bounds[i].result_bound_ns * 1e-9)),
      resultsWakeBound: spread(rounds.results.map((r, i) => r.per_s * rounds.bounds[i].result_wake_bound_ns * 1e-9)),
      resultsPeer: spread(rounds.results.map((r, i) => r.per_s / rounds.peerResults[i].per_s)),
      resultsBase: BASELINE ? spread(rounds.results.map((r, i) => r.per_s / rounds.baseResults[i].per_s)) : null,
      callsBase: BASELINE ? spread(rounds.calls.map((c, i) => c.calls_per_s / rounds.baseCalls[i].calls_per_s)) : null,
      jsUsBase: BASELINE ? spread(rounds.results.map((r, i) => r.js_us_per_result / rounds.baseResults[i].js_us_per_result)) : null,
      jsUsPeer: spread(rounds.results.map((r, i) => r.js_us_per_result / rounds.peerResults[i].js_us_per_result)),
    },
    napiCalls: spread(pick(rounds.napiCalls, 'calls_per_s')),
    napiResults: spread(pick(rounds.napiResults, 'per_s')),
    napibResults: spread(pick(rounds.napibResults, 'per_s')),
    napiJsUs: spread(pick(rounds.napiResults, 'js_us_per_result')),
    napibJsUs: spread(pick(rounds.napibResults, 'js_us_per_result')),
    mixedCalls: spread(pick(rounds.mixed, 'calls_per_s')),
    mixedResults: spread(pick(rounds.mixed, 'results_per_s')),
    napiMixedCalls: spread(pick(rounds.napiMixed, 'calls_per_s')),
    napiMixedResults: spread(pick(rounds.napiMixed, 'results_per_s')),
    napiPaired: {
      calls: spread(rounds.calls.map((c, i) => c.calls_per_s / rounds.napiCalls[i].calls_per_s)),
      results: spread(rounds.results.map((r, i) => r.per_s / rounds.napiResults[i].per_s)),
      resultsBatched: spread(rounds.results.map((r, i) => r.per_s / rounds.napibResults[i].per_s)),
      jsUs: spread(rounds.results.map((r, i) => r.js_us_per_result / rounds.napiResults[i].js_us_per_result)),
      mixedCalls: spread(rounds.mixed.map((m, i) => m.calls_per_s / rounds.napiMixed[i].calls_per_s)),
      mixedResults: spread(rounds.mixed.map((m, i) => m.results_per_s / rounds.napiMixed[i].results_per_s)),
      ...Object.fromEntries(
        BIG.map((size) => {
          const { ours, napi } = rounds.big[size.key];
          return [`mb_${size.key}`, spread(ours.map((o, i) => (o.mb_per_s ?? 0) / napi[i].mb_per_s))];
        }),
      ),
    },
    baseResults: BASELINE ? spread(pick(rounds.baseResults, 'per_s')) : null,
    jsUs: spread(pick(rounds.results, 'js_us_per_result')),
    peerJsUs: spread(pick(rounds.peerResults, 'js_us_per_result')),
    lost: lostIn(rounds.results) + lostIn(BIG.flatMap((size) => rounds.big[size.key].ours)),
    peerLost: lostIn(rounds.peerResults) + lostIn(BIG.map((size) => big[size.key].peer)),
    napiLost: lostIn(rounds.napiResults) + lostIn(rounds.napibResults) + lostIn(BIG.flatMap((size) => rounds.big[size.key].napi)),
    mixedWrong: rounds.mixed.reduce((sum, m) => sum + m.wrong, 0),
    lines: {
      begin: b('begin_line_ns'),
      end: b('end_line_ns'),
      got: b('got_line_ns'),
      sent: b('sent_line_ns'),
      lookup: b('lookup_ns'),
      bare: b('bare_append_ns'),
    },
    big,
    latency,
    idle,
    slowConsumer,
    busy,
    stops,
    napiBuilds: Object.fromEntries(NAPI_BUILDS.map((impl) => [impl, summariseNapiBuild(rounds, impl, spread, napiBusy)])),
  };
}

const num = (value, digits = 0) =>
  value === null || value === undefined || Number.isNaN(value)
    ? '-'
    : value.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
const yes = (ok) => (ok ? 'yes' : 'NO');

function table(s) {
  const rows = [];
  const row = (...cells) => rows.push(cells);
  const ratio = (a, b) => (a && b ? (a / b).toFixed(2) : '-');
  row('', 'ours', 'bound', 'peer', 'ours/bound', 'ours/peer', 'target', 'met');
  // A rate against its bound and the peer, with both targets; the ratios
  // and what is met are paired within each round.
  const rateRow = (label, ours, bound, peer, pairedBound, pairedPeer) =>
    row(
      label,
      num(ours),
      num(bound),
      num(peer),
      pairedBound.toFixed(2),
      pairedPeer.toFixed(2),
      '>= 0.9 x bound; >= peer',
      `${yes(pairedBound >= 0.9)}; ${yes(pairedPeer >= 1)}`,
    );
  rateRow('calls/s, short texts', s.calls.median, s.callsBound.median, s.peerCalls.median, s.paired.callsBound.median, s.paired.callsPeer.median);
  // The bound of a result includes the one wake-up of the JS thread it needs.
  rateRow(
    'results/s, 32 B',
    s.results.median,
    s.resultsWakeBound.median,
    s.peerResults.median,
    s.paired.resultsWakeBound.median,
    s.paired.resultsPeer.median,
  );
  if (s.baseResults) {
    row('results/s, 32 B, the baseline build', num(s.baseResults.median), '', '', '', '', 'ours >= 0.95 x it', `${yes(s.paired.resultsBase.median >= 0.95)} (${s.paired.resultsBase.median.toFixed(2)})`);
  }
  row('results lost', num(s.lost), '', num(s.peerLost), '', '', '0', yes(s.lost === 0));
  for (const size of BIG) {
    const { ours, peer } = s.big[size.key];
    const target = size.key === '1m' ? '>= 1,000' : '';
    const met = size.key === '1m' ? yes(ours.mb_per_s >= 1000) : '';
    const { floor } = s.big[size.key];
    row(
      size.label,
      num(ours.mb_per_s),
      num(floor.mb_per_s),
      num(peer.mb_per_s),
      ratio(ours.mb_per_s, floor.mb_per_s),
      ratio(ours.mb_per_s, peer.mb_per_s),
      target,
      met,
    );
  }
  for (const interval of INTERVALS) {
    const { ours, peer } = s.latency[interval];
    row(
      `latency p50 / p99 ms, interval ${interval} ms`,
      `${num(ours.p50_ms, 2)} / ${num(ours.p99_ms, 2)}`,
      '',
      `${num(peer.p50_ms, 2)} / ${num(peer.p99_ms, 2)}`,
      '',
      ratio(ours.p99_ms, peer.p99_ms),
      `p99 <= ${interval + 2}`,
      yes(ours.p99_ms <= interval + 2),
    );
  }
  row(
    'idle CPU, % of a core, interval 10 ms',
    num(s.idle.ours.cpu_percent, 3),
    num(s.idle.floor.timed_wait_percent, 3),
    num(s.idle.peer.cpu_percent, 3),
    ratio(s.idle.ours.cpu_percent, s.idle.floor.timed_wait_percent),
    ratio(s.idle.ours.cpu_percent, s.idle.peer.cpu_percent),
    '<= 0.5',
    yes(s.idle.ours.cpu_percent <= 0.5),
  );
  row(
    'JS-thread us per result, 32 B',
    num(s.jsUs.median, 2),
    '',
    num(s.peerJsUs.median, 2),
    '',
    s.paired.jsUsPeer.median.toFixed(2),
    '<= 0.5 x peer',
    yes(s.paired.jsUsPeer.median <= 0.5),
  );
  const slowRow = (label, key, digits, target, met) =>
    row(
      label,
      num(s.slowConsumer.ours[key], digits),
      '',
      num(s.slowConsumer.peer[key], digits),
      '',
      '',
      target,
      met,
    );
  const sc = s.slowConsumer.ours;
  slowRow('slow consumer: peak RSS above idle, MiB', 'peak_rss_mib_above_idle', 1, '<= 160', yes(sc.peak_rss_mib_above_idle <= 160));
  slowRow('slow consumer: results lost', 'lost', 0, '0', yes(sc.lost === 0));
  row('slow consumer: in order', sc.in_order ? 'yes' : 'no', '', s.slowConsumer.peer.in_order ? 'yes' : 'no', '', '', 'yes', yes(sc.in_order));
  for (const [label, key] of [
    ['slow async consumer', 'async'],
    ['slow for await loop', 'iterator'],
    [`events.on() loop, ${EVENTS_ON.count} of 10 KiB`, 'eventsOn'],
  ]) {
    const x = s.slowConsumer[key];
    const ok = x.peak_rss_mib_above_idle <= 160 && x.lost === 0 && x.in_order;
    row(`${label}: peak RSS above idle, MiB (lost; in order)`, `${num(x.peak_rss_mib_above_idle, 1)} (${x.lost}; ${x.in_order ? 'yes' : 'no'})`, '', '', '', '', '<= 160; 0; yes', yes(ok));
  }
  row(`1 ms timer's largest gap, ms, a callback of ${BUSY.callbackMs} ms a result`, num(s.busy.max_gap_ms, 2), '', '', '', '', '<= 20', yes(s.busy.max_gap_ms <= 20));
  const st = s.stops;
  row('JS thread blocked by a stop, ms (median; async max)', `${num(st.blocked.async_ms, 3)} (${num(st.blocked.async_max_ms, 3)})`, '', '', '', '', '<= 1', yes(st.blocked.async_max_ms <= 1));
  row('  the blocking form, ms (median; min)', `${num(st.blocked.sync_ms, 1)} (${num(st.blocked.sync_min_ms, 1)})`, '', '', '', '', '>= 30', yes(st.blocked.sync_min_ms >= 30));
  row(`1 ms timer's largest gap, ms, poll blocked ${BLOCKED_POLL_MS / 1000} s`, num(st.lag.max_gap_ms, 2), '', '', '', '', '<= 10', yes(st.lag.max_gap_ms <= 10));
  row('  the blocking form', num(st.lagSync.max_gap_ms, 0), '', '', '', '', '', '');
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  return rows
    .map((r) => r.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  '))
    .join('\n');
}

// Beside the Node-API peer: each ratio paired within each round, with the
// targets.
function napiTable(s) {
  const rows = [];
  const row = (...cells) => rows.push(cells);
  const p = s.napiPaired;
  row('beside the Node-API peer', 'ours', 'Node-API peer', 'ours/peer', 'target', 'met');
  const rate = (label, ours, peer, ratio, min) =>
    row(label, num(ours), num(peer), ratio.toFixed(2), `>= ${min.toFixed(1)} x peer`, yes(ratio >= min));
  rate('calls/s, short texts', s.calls.median, s.napiCalls.median, p.calls.median, 1.0);
  rate('results/s, 32 B, one thread-safe call a result', s.results.median, s.napiResults.median, p.results.median, 1.2);
  rate('results/s, 32 B, a batched doorbell', s.results.median, s.napibResults.median, p.resultsBatched.median, 1.0);
  row(
    'JS-thread us per result, 32 B (per-call peer)',
    num(s.jsUs.median, 2),
    num(s.napiJsUs.median, 2),
    p.jsUs.median.toFixed(2),
    '<= 0.5 x peer',
    yes(p.jsUs.median <= 0.5),
  );
  rate('calls/s while results flow', s.mixedCalls.median, s.napiMixedCalls.median, p.mixedCalls.median, 1.0);
  rate('results/s while calls flow', s.mixedResults.median, s.napiMixedResults.median, p.mixedResults.median, 1.0);
  rate('MB/s, 100 KiB results', s.big['100k'].ours.mb_per_s, s.big['100k'].napi.mb_per_s, p.mb_100k.median, 1.0);
  rate('MB/s, 1 MiB results', s.big['1m'].ours.mb_per_s, s.big['1m'].napi.mb_per_s, p.mb_1m.median, 3.0);
  const decode = s.big['1m'].floor.mb_per_s;
  row(
    "MB/s, 1 MiB: the host's UTF-8 decode of 1 MiB",
    num(s.big['1m'].ours.mb_per_s),
    num(decode),
    (s.big['1m'].ours.mb_per_s / decode).toFixed(2),
    '> decode',
    yes(s.big['1m'].ours.mb_per_s > decode),
  );
  row('peak RSS of the 1 MiB phase, MiB', num(s.big['1m'].ours.peak_rss_mib, 1), num(s.big['1m'].napi.peak_rss_mib, 1), '', '', '');
  if (s.big['1m'].base) {
    const base = s.big['1m'].base;
    row(
      '  the baseline build: MB/s 1 MiB; peak RSS, MiB',
      '',
      `${num(base.mb_per_s)}; ${num(base.peak_rss_mib, 1)}`,
      '',
      'peak <= baseline',
      yes(s.big['1m'].ours.peak_rss_mib <= base.peak_rss_mib),
    );
  }
  row('results lost (or wrong while calls flow)', num(s.lost + s.mixedWrong), num(s.napiLost), '', '0', yes(s.lost + s.mixedWrong === 0));
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  return rows
    .map((r) => r.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  '))
    .join('\n');
}

// Our Node-API build beside the NAN build and the Node-API peer: the ratios
// paired within each round, with the targets.
function napiBuildTable(s) {
  const rows = [];
  const row = (...cells) => rows.push(cells);
  const builds = NAPI_BUILDS.map((impl) => ['uv', s.napiBuilds[impl]]);
  const fixed = (x) => (x === null || x === undefined ? '' : x.toFixed(2));
  row(
    'our Node-API build',
    'NAN',
    ...builds.map(([name]) => `napi-${name}`),
    'Node-API peer',
    ...builds.flatMap(([name]) => [`${name}/NAN`, `${name}/peer`]),
    'target',
    'met',
  );
  // `key` names the paired ratio; `higher`: whether more is better.
  const rate = (label, nan, value, peer, key, { toNan = true, higher = true, target = true } = {}) => {
    const ratios = builds.map(([, b]) => [toNan ? b.toNan[key]?.median : null, b.toPeer[key]?.median]);
    const met = ratios.map(([n, p]) => (higher ? `${n === null ? '' : `${yes(n >= 0.95)}, `}${yes(p >= 1)}` : ''));
    row(
      label,
      num(nan, higher ? 0 : 2),
      ...builds.map(([, b]) => num(value(b), higher ? 0 : 2)),
      num(peer, higher ? 0 : 2),
      ...ratios.flatMap(([n, p]) => [fixed(n), fixed(p)]),
      target && higher ? `${toNan ? '>= 0.95 x NAN, ' : ''}>= peer` : '',
      target ? met.join('; ') : '',
    );
  };
  rate('calls/s, short texts', s.calls.median, (b) => b.calls.median, s.napiCalls.median, 'calls');
  rate('results/s, 32 B (peer: one thread-safe call a result)', s.results.median, (b) => b.results.median, s.napiResults.median, 'results');
  rate('results/s, 32 B (peer: a batched doorbell)', s.results.median, (b) => b.results.median, s.napibResults.median, 'resultsBatched', { toNan: false });
  rate('JS-thread us per result, 32 B (per-call peer)', s.jsUs.median, (b) => b.jsUs.median, s.napiJsUs.median, 'jsUs', { higher: false, target: false });
  rate('calls/s while results flow', s.mixedCalls.median, (b) => b.mixedCalls.median, s.napiMixedCalls.median, 'mixedCalls');
  rate('results/s while calls flow', s.mixedResults.median, (b) => b.mixedResults.median, s.napiMixedResults.median, 'mixedResults');
  for (const size of BIG) {
    rate(size.label, s.big[size.key].ours.mb_per_s, (b) => b.big[size.key].mb_per_s, s.big[size.key].napi.mb_per_s, `mb_${size.key}`);
  }
  row(
    'peak RSS of the 1 MiB phase, MiB',
    num(s.big['1m'].ours.peak_rss_mib, 1),
    ...builds.map(([, b]) => num(b.big['1m'].peak_rss_mib, 1)),
    num(s.big['1m'].napi.peak_rss_mib, 1),
    ...builds.flatMap(() => ['', '']),
    '',
    '',
  );
  row(
    `1 ms timer's largest gap, ms, a callback of ${BUSY.callbackMs} ms a result`,
    num(s.busy.max_gap_ms, 2),
    ...builds.map(([, b]) => num(b.busy.max_gap_ms, 2)),
    '',
    ...builds.flatMap(() => ['', '']),
    '<= 20',
    builds.map(([, b]) => yes(b.busy.max_gap_ms <= 20)).join('; '),
  );
  row(
    'results lost (or wrong while calls flow)',
    num(s.lost + s.mixedWrong),
    ...builds.map(([, b]) => num(b.lost + b.mixedWrong)),
    num(s.napiLost),
    ...builds.flatMap(() => ['', '']),
    '0',
    builds.map(([, b]) => yes(b.lost + b.mixedWrong === 0)).join('; '),
  );
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  return rows
    .map((r) => r.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  '))
    .join('\n');
}

function details(s) {
  const us = (ns) => (ns / 1000).toFixed(2);
  const range = (x, digits = 0) => `${num(x.min, digits)} .. ${num(x.max, digits)}`;
  const l = s.lines;
  const lineUs = median([l.begin.median, l.end.median, l.got.median, l.sent.median]) / 1000;
  return [
    `spread over ${ROUNDS} rounds (min .. max):`,
    `  calls/s   ours ${range(s.calls)}, bound ${range(s.callsBound)}, peer ${range(s.peerCalls)}`,
    `  results/s ours ${range(s.results)}, bound ${range(s.resultsBound)}, peer ${range(s.peerResults)}`,
    `ratios paired within each round (median, min .. max):`,
    ...[
      ['calls, ours/bound', s.paired.callsBound],
      ['calls, ours/peer', s.paired.callsPeer],
      ['results, ours/bound (log lines only)', s.paired.resultsBound],
      ['results, ours/bound (log lines and the wake-up)', s.paired.resultsWakeBound],
      ['results, ours/peer', s.paired.resultsPeer],
      ...(s.paired.resultsBase ? [['results, ours/baseline build', s.paired.resultsBase]] : []),
      ...(s.paired.callsBase ? [['calls, ours/baseline build', s.paired.callsBase]] : []),
      ...(s.paired.jsUsBase ? [['JS-thread time per result, ours/baseline build', s.paired.jsUsBase]] : []),
      ['JS-thread time per result, ours/peer', s.paired.jsUsPeer],
      ['calls, ours/Node-API peer', s.napiPaired.calls],
      ['results, ours/Node-API peer (per call)', s.napiPaired.results],
      ['results, ours/Node-API peer (batched)', s.napiPaired.resultsBatched],
      ['JS-thread time per result, ours/Node-API peer (per call)', s.napiPaired.jsUs],
      ['calls while results flow, ours/Node-API peer', s.napiPaired.mixedCalls],
      ['results while calls flow, ours/Node-API peer', s.napiPaired.mixedResults],
      ['MB/s 100 KiB, ours/Node-API peer', s.napiPaired.mb_100k],
      ['MB/s 1 MiB, ours/Node-API peer', s.napiPaired.mb_1m],
      ...NAPI_BUILDS.flatMap((impl) => {
        const b = s.napiBuilds[impl];
        const name = 'napi-uv';
        return [
          ...Object.entries(b.toNan).map(([key, x]) => [`${key}, ${name}/NAN`, x]),
          ...Object.entries(b.toPeer).map(([key, x]) => [`${key}, ${name}/Node-API peer`, x]),
        ];
      }),
    ].map(([what, x]) => `  ${what}: ${x.median.toFixed(2)} (${x.min.toFixed(2)} .. ${x.max.toFixed(2)})`),
    `slow consumer, ${SLOW.count} results of 1 MiB at ${SLOW.callbackMs} ms each (peak RSS above idle, lost, in order, seconds):`,
    ...Object.entries(s.slowConsumer).filter(([impl]) => impl !== 'eventsOn').map(
      ([impl, x]) => `  ${impl}: ${num(x.peak_rss_mib_above_idle, 1)} MiB, ${x.lost}, ${x.in_order ? 'yes' : 'no'}, ${num(x.seconds, 1)} s`,
    ),
    `stops: ${s.stops.blocked.samples} of each form; with a poll blocked ${BLOCKED_POLL_MS} ms the stop took ` +
      `${num(s.stops.lag.stop_ms, 0)} ms (with a callback) and ${num(s.stops.lagSync.stop_ms, 0)} ms (blocking)`,
    `fixed costs, from the bounds (medians):`,
    `  one log line: begin call ${us(l.begin.median)} us, end call ${us(l.end.median)} us, ` +
      `get Result ${us(l.got.median)} us, sent Result ${us(l.sent.median)} us`,
    `  the same line's open, write and close as bare system calls: ${us(l.bare.median)} us`,
    `  one export lookup: ${us(l.lookup.median)} us`,
    `  a result's two log lines: ${us(s.logCap.uncapped.median)} us; with KORVANE_LOG_MAX_BYTES=${LOG_CAP} ` +
      `${us(s.logCap.capped.median)} us, capped/uncapped ${s.logCap.ratio.median.toFixed(3)} ` +
      `(${s.logCap.ratio.min.toFixed(3)} .. ${s.logCap.ratio.max.toFixed(3)}, paired within each round; at most 1.05)`,
    `  so a call costs at least 2 x ${lineUs.toFixed(2)} + ${us(l.lookup.median)} us, a result at least 2 x ${lineUs.toFixed(2)} us`,
    `  a result's two lines and the wake-up of the JS thread that each delivery makes (uv_async_send): ` +
      `${num(s.resultsWakeBound.median)} results/s; ours / that = ${(s.results.median / s.resultsWakeBound.median).toFixed(2)}`,
    `  a thread that only waits 10 ms at a time (the idle listener's pauses, nothing else): ` +
      `${num(s.idle.floor.timed_wait_percent, 3)} % of a core`,
    `  making the host string from the result's UTF-8 alone (the JS thread's share of every delivery): ` +
      BIG.map((size) => `${num(s.big[size.key].floor.mb_per_s)} MB/s for ${size.label.replace('MB/s, ', '')}`).join(', '),
    `ceilings against the peer (bound / peer): calls ${(s.callsBound.median / s.peerCalls.median).toFixed(2)}, ` +
      `results ${(s.resultsBound.median / s.peerResults.median).toFixed(2)}`,
    `  (the most any implementation doing the mandated log lines could reach)`,
  ].join('\n');
}

// `npm run bench -- --log-cap`: the log-cap key alone, in more rounds.
function logCapOnly() {
  const rounds = Array.from({ length: 3 * ROUNDS }, (_, i) => logCapRound(i + 1));
  const ratios = rounds.map((pair) => pair.capped / pair.uncapped);
  const us = (ns) => (ns / 1000).toFixed(3);
  console.log(
    `a result's two log lines: ${us(median(rounds.map((p) => p.uncapped)))} us; ` +
      `with KORVANE_LOG_MAX_BYTES=${LOG_CAP} ${us(median(rounds.map((p) => p.capped)))} us; ` +
      `capped/uncapped ${median(ratios).toFixed(3)} (${Math.min(...ratios).toFixed(3)} .. ${Math.max(...ratios).toFixed(3)}) ` +
      `over ${rounds.length} paired rounds; at most 1.05: ${median(ratios) <= 1.05 ? 'yes' : 'NO'}`,
  );
}

function main() {
  console.log('building the benchmark (bench/CMakeLists.txt) ...');
  const node = build();
  if (process.argv.includes('--log-cap')) {
    logCapOnly();
    return;
  }
  console.log(
    `node ${process.version}, ${os.cpus().length} CPUs, load ${os.loadavg()[0].toFixed(2)}; ` +
      `log: ${path.relative(repo, path.join(runDir, 'logs', 'addon.log'))}`,
  );
  const s = summarise(measure(node));
  console.log(`\n${table(s)}\n\n${napiTable(s)}\n\n${napiBuildTable(s)}\n\n${details(s)}\n`);
  const json = {
    calls_per_s: s.calls.median,
    calls_bound_per_s: s.callsBound.median,
    results_per_s: s.results.median,
    results_bound_per_s: s.resultsBound.median,
    results_lost: s.lost,
    mb_per_s_100k: s.big['100k'].ours.mb_per_s,
    mb_per_s_1m: s.big['1m'].ours.mb_per_s,
    latency_p50_ms: Object.fromEntries(INTERVALS.map((i) => [String(i), s.latency[i].ours.p50_ms])),
    latency_p99_ms: Object.fromEntries(INTERVALS.map((i) => [String(i), s.latency[i].ours.p99_ms])),
    idle_cpu_percent: s.idle.ours.cpu_percent,
    peer_calls_per_s: s.peerCalls.median,
    peer_results_per_s: s.peerResults.median,
    js_us_per_result: s.jsUs.median,
    peer_js_us_per_result: s.peerJsUs.median,
    results_bound_wake_per_s: s.resultsWakeBound.median,
    slow_consumer_peak_rss_mib: s.slowConsumer.ours.peak_rss_mib_above_idle,
    slow_consumer_results_lost: s.slowConsumer.ours.lost,
    slow_consumer_in_order: s.slowConsumer.ours.in_order,
    stop_js_blocked_ms_sync: s.stops.blocked.sync_ms,
    stop_js_blocked_ms_async: s.stops.blocked.async_max_ms,
    stop_timer_lag_ms_blocked_poll: s.stops.lag.max_gap_ms,
    loop_gap_ms_busy_consumer: s.busy.max_gap_ms,
    slow_async_consumer_peak_rss_mib: s.slowConsumer.async.peak_rss_mib_above_idle,
    slow_iterator_peak_rss_mib: s.slowConsumer.iterator.peak_rss_mib_above_idle,
    events_on_peak_rss_mib: s.slowConsumer.eventsOn.peak_rss_mib_above_idle,
    napi_peer_calls_per_s: s.napiCalls.median,
    napi_peer_results_per_s: s.napiResults.median,
    napi_peer_batched_results_per_s: s.napibResults.median,
    napi_peer_js_us_per_result: s.napiJsUs.median,
    napi_peer_mb_per_s_1m: s.big['1m'].napi.mb_per_s,
    napi_peer_mb_per_s_100k: s.big['100k'].napi.mb_per_s,
    mixed_calls_per_s: s.mixedCalls.median,
    mixed_results_per_s: s.mixedResults.median,
    napi_peer_mixed_calls_per_s: s.napiMixedCalls.median,
    napi_peer_mixed_results_per_s: s.napiMixedResults.median,
    decode_mb_per_s_1m: s.big['1m'].floor.mb_per_s,
    peak_rss_mib_1m: s.big['1m'].ours.peak_rss_mib,
    napi_peer_peak_rss_mib_1m: s.big['1m'].napi.peak_rss_mib,
    log_lines_ns_uncapped: s.logCap.uncapped.median,
    log_lines_ns_capped: s.logCap.capped.median,
    log_lines_capped_over_uncapped: s.logCap.ratio.median,
    ratios_to_napi_peer: Object.fromEntries(Object.entries(s.napiPaired).map(([key, x]) => [key, x.median])),
  };
  const medians = (paired) => Object.fromEntries(Object.entries(paired).map(([key, x]) => [key, x.median]));
  for (const impl of NAPI_BUILDS) {
    const b = s.napiBuilds[impl];
    const prefix = 'napi_build';
    Object.assign(json, {
      [`${prefix}_calls_per_s`]: b.calls.median,
      [`${prefix}_results_per_s`]: b.results.median,
      [`${prefix}_js_us_per_result`]: b.jsUs.median,
      [`${prefix}_mixed_calls_per_s`]: b.mixedCalls.median,
      [`${prefix}_mixed_results_per_s`]: b.mixedResults.median,
      [`${prefix}_mb_per_s_100k`]: b.big['100k'].mb_per_s,
      [`${prefix}_mb_per_s_1m`]: b.big['1m'].mb_per_s,
      [`${prefix}_peak_rss_mib_1m`]: b.big['1m'].peak_rss_mib,
      [`${prefix}_results_lost`]: b.lost + b.mixedWrong,
      [`${prefix}_loop_gap_ms_busy_consumer`]: b.busy.max_gap_ms,
      [`${prefix}_ratios_to_nan`]: medians(b.toNan),
      [`${prefix}_ratios_to_napi_peer`]: medians(b.toPeer),
    });
  }
  if (s.baseResults) {
    json.baseline_results_per_s = s.baseResults.median;
    json.ratios_to_baseline = {
      results: s.paired.resultsBase.median,
      calls: s.paired.callsBase.median,
      js_us_per_result: s.paired.jsUsBase.median,
    };
    json.baseline_slow_consumer_peak_rss_mib = s.slowConsumer.base.peak_rss_mib_above_idle;
    json.baseline_mb_per_s_1m = s.big['1m'].base.mb_per_s;
    json.baseline_peak_rss_mib_1m = s.big['1m'].base.peak_rss_mib;
  }
  fs.writeFileSync(resultsFile, `${JSON.stringify(json, null, 2)}\n`);
  console.log(`wrote ${path.relative(repo, resultsFile)}`);
}

main();
