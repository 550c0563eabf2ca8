'use strict';
// The bound on results that JavaScript has not taken yet: behind a busy or
// slow JavaScript thread the listener stops polling at 1,024 results or
// 32 MiB, leaves the rest in the backend, polls again from the low-water
// mark on, and its wait ends with every stop and exit.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { BINDING, runScenario, backendDir, repo } = require('./harness');
const { PRELUDE, lines, printed, story, busyUntilFull } = require('./listening');
const { slow } = require('./stress-common');

const MIB = 1048576;
// ASan keeps freed blocks in its quarantine and TSan shadows every block,
// so RSS says nothing about the bound under either.
const underSanitizer = /[at]san/.test(process.env.LD_PRELOAD || '');

// `sentSoFar()` counts the results the listener has sent; `busyUntilFull()`
// keeps the JavaScript thread from taking any until the count has not moved
// for 300 ms, and returns it (listening.js).
const FILL = `
const fs = require('node:fs');
${busyUntilFull(slow)}`;

// What the log holds besides the result lines: the bound adds no line.
const ORDINARY = new Set([
  'begin listen to dll at interval of 1 ms',
  `dir path: ${backendDir('ok')}`,
  `try load dll :${backendDir('ok')}/libsarnwick.so`,
  'Load DLL successful ',
  `notify folder path: ${backendDir('ok')}`,
  'start',
  `free ${backendDir('ok')}/libsarnwick.so`,
  'addon stopped listen ',
  'sent Result to js',
]);
const unusual = (log) =>
  [...new Set(log)].filter((line) => !ORDINARY.has(line) && !/^(get Result from dll|begin call func|end call func)/.test(line));

describe('the listener holds no more than the bound while JavaScript is busy', { concurrency: 3 }, () => {
  // held: what is sent while the JavaScript thread takes nothing. Polls go
  // on while one more result cannot pass 1,024 results or 32 MiB.
  const rows = [
    { name: '3,000 short results: 1,024', call: ['emit_n', '3000'], total: 3000, held: 1024, size: null },
    { name: '100 results of 1 MiB: 32', call: ['emit_lazy_size', `100 ${MIB}`], total: 100, held: 32, size: MIB },
    { name: '100 results of 600 KiB: 53 (31.1 MiB)', call: ['emit_lazy_size', `100 ${600 * 1024}`], total: 100, held: 53, size: 600 * 1024 },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(
        `${PRELUDE}${FILL}
let received = 0;
let wrong = 0;
korvane.StartListenToResult(1, backend('ok'), (text) => {
  const ok = ${row.size === null} ? text === 'r' + received : text.length === ${row.size} && text.startsWith(received + ':');
  if (!ok) wrong += 1;
  received += 1;
  if (received === ${row.total}) {
    out('received:' + received);
    out('wrong:' + wrong);
    out('stop:' + korvane.StopListenToResult());
  }
}, () => out('complete'));
korvane.CallAsyncFunction(${JSON.stringify(row.call[0])}, ${JSON.stringify(row.call[1])}, '');
out('held:' + busyUntilFull());
`,
        { timeoutMs: 40000 * slow },
      );
      assert.equal(run.code, 0, story(run));
      assert.equal(run.signal, null, story(run));
      assert.deepEqual(lines(run), [`held:${row.held}`, `received:${row.total}`, 'wrong:0', 'stop:true', 'complete'], story(run));
      assert.equal(run.log.filter((line) => line === 'sent Result to js').length, row.total, story(run));
      assert.deepEqual(unusual(run.log), [], story(run));
    });
  }
});

test('once full, the listener polls again only when JavaScript has taken the results down to 512, and before it runs dry', async () => {
  // The log grows only when a result is polled; each of the first 1,024
  // callbacks notes its size. From the 513th on, callbacks take 1 ms.
  const run = await runScenario(
    `${PRELUDE}${FILL}
const sizes = [];
let received = 0;
korvane.StartListenToResult(1, backend('ok'), (text) => {
  if (text !== 'r' + received) out('out of order:' + text);
  if (received < 1024) sizes.push(fs.statSync(logFile).size);
  if (received >= 512 && received < 1024) Atomics.wait(nap, 0, 0, 1);
  received += 1;
  if (received === 3000) {
    const grew = sizes.findIndex((size) => size !== sizes[0]);
    out('first callback after a poll:' + grew);
    out('stop:' + korvane.StopListenToResult());
  }
}, () => out('complete'));
korvane.CallAsyncFunction('emit_n', '3000', '');
out('held:' + busyUntilFull());
`,
    { timeoutMs: 40000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.equal(printed(run, 'held'), '1024', story(run));
  assert.ok(!run.stdout.includes('out of order'), story(run));
  const grew = Number(printed(run, 'first callback after a poll'));
  // Callback i runs with i results taken; the listener may poll once 512 are.
  assert.ok(grew >= 512 && grew < 1024, `first poll seen in callback ${grew}\n${story(run)}`);
  assert.equal(lines(run).at(-1), 'complete', story(run));
});

test('a slow consumer of 400 results of 1 MiB: bounded memory, none lost, in order', async (t) => {
  // The backend makes each result when polled, so it holds none itself;
  // each callback takes 2 ms. Unbounded, the listener would queue them all.
  const run = await runScenario(
    `${PRELUDE}
const fs = require('node:fs');
const status = () => fs.readFileSync('/proc/self/status', 'utf8');
const kib = (key) => Number(new RegExp(key + ':\\\\s+(\\\\d+)').exec(status())[1]);
const nap = new Int32Array(new SharedArrayBuffer(4));
let idle = 0;
let received = 0;
let wrong = 0;
korvane.StartListenToResult(10, backend('ok'), (text) => {
  if (text.length !== ${MIB} || !text.startsWith(received + ':')) wrong += 1;
  received += 1;
  Atomics.wait(nap, 0, 0, 2);
  if (received === 400) {
    out('peakAboveIdleMiB:' + (kib('VmHWM') - idle) / 1024);
    out('received:' + received);
    out('wrong:' + wrong);
    korvane.StopListenToResult();
  }
}, () => out('complete'));
korvane.CallAsyncFunction('noop', '', '');
setTimeout(() => {
  fs.writeFileSync('/proc/self/clear_refs', '5'); // peak RSS starts again from here
  idle = kib('VmRSS');
  korvane.CallAsyncFunction('emit_lazy_size', '400 ${MIB}', '');
}, 300);
`,
    { timeoutMs: 60000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  assert.equal(printed(run, 'received'), '400', story(run));
  assert.equal(printed(run, 'wrong'), '0', story(run));
  assert.equal(lines(run).at(-1), 'complete', story(run));
  const peak = Number(printed(run, 'peakAboveIdleMiB'));
  t.diagnostic(`peak RSS ${peak.toFixed(1)} MiB above idle`);
  // The bound is 32 MiB of queued text; the rest is the host's garbage.
  if (!underSanitizer) assert.ok(peak <= 120, `peak RSS ${peak} MiB above idle\n${story(run)}`);
});

describe('the wait at the bound ends', { concurrency: 3 }, () => {
  // Each row fills the bound with the JavaScript thread busy, then, still in
  // that turn, does `then`. `ends` is printed just before.
  const inMain = (then) => `${PRELUDE}${FILL}
let received = 0;
korvane.StartListenToResult(1, backend('ok'), () => { received += 1; }, () => out('complete:' + received));
korvane.CallAsyncFunction('emit_n', '3000', '');
out('held:' + busyUntilFull());
out('ends:' + Date.now());
${then}
`;
  // The same inside a Worker that loaded the add-on; the parent ends it.
  const inWorker = (workerThen, parentThen) => `'use strict';
const { Worker } = require('node:worker_threads');
const out = (line) => console.log(line);
const w = new Worker(${JSON.stringify(`'use strict';
const korvane = require(${JSON.stringify(repo)});
const { parentPort } = require('node:worker_threads');
const HERE = ${JSON.stringify('__HERE__')};
`)}.replace('__HERE__', __dirname) + ${JSON.stringify(`${FILL}
korvane.StartListenToResult(1, ${JSON.stringify(backendDir('ok'))}, () => {}, () => {});
korvane.CallAsyncFunction('emit_n', '3000', '');
parentPort.postMessage('held:' + busyUntilFull());
`)} + ${JSON.stringify(workerThen)}, { eval: true });
w.on('message', (m) => { out(m); out('ends:' + Date.now()); ${parentThen} });
w.on('error', (e) => out('worker error:' + e.message));
w.on('exit', (code) => out('worker exit:' + code));
`;
  const rows = [
    {
      name: 'with a blocking stop',
      source: inMain(`out('stop:' + korvane.StopListenToResult());`),
      stdout: ['held:1024', 'stop:true', 'complete:1024'],
    },
    {
      name: 'with a stop that does not block',
      source: inMain(`out('stop:' + korvane.StopListenToResult(() => out('stopped')));`),
      stdout: ['held:1024', 'stop:true', 'complete:1024', 'stopped'],
    },
    { name: 'with process.exit(4)', source: inMain('process.exit(4);'), code: 4, stdout: ['held:1024'] },
    {
      name: 'with an uncaught exception',
      source: inMain(`throw new Error('thrown at the bound');`),
      code: 1,
      stderr: /thrown at the bound/,
      stdout: ['held:1024'],
    },
    {
      name: "with the end of a Worker by terminate()",
      source: inWorker('for (;;) Atomics.wait(nap, 0, 0, 5);', 'w.terminate();'),
      preamble: false,
      stdout: ['held:1024', 'worker exit:1'],
      log: 'stopping the listener at teardown',
      // The host delivers what is queued before its cleanup hooks run, so
      // the listener may poll a few more before it hears of the teardown.
      morePolls: true,
    },
    {
      name: 'with process.exit() in a Worker',
      source: inWorker('process.exit(0);', ''),
      preamble: false,
      stdout: ['held:1024', 'worker exit:0'],
      // The Node-API build has no hook a Worker's exit runs: its
      // environment's teardown stops the listener, after the host has
      // delivered what was queued.
      ...(BINDING === 'nan' ? { log: 'listener stopped at exit' } : { log: 'stopping the listener at teardown', morePolls: true }),
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(row.source, { preamble: row.preamble, timeoutMs: 40000 * slow });
      const closedAt = Date.now();
      assert.equal(run.timedOut, false, story(run));
      assert.equal(run.signal, null, story(run));
      assert.equal(run.code, row.code || 0, story(run));
      if (row.stderr) assert.match(run.stderr, row.stderr, story(run));
      else assert.equal(run.stderr, '', story(run));
      assert.deepEqual(lines(run).filter((line) => !line.startsWith('ends:')), row.stdout, story(run));
      const took = closedAt - Number(printed(run, 'ends'));
      assert.ok(took < 5000 * slow, `ended ${took} ms after the request\n${story(run)}`);
      // Ended after its state check: not one poll more.
      const sent = run.log.filter((line) => line === 'sent Result to js').length;
      if (row.morePolls) assert.ok(sent >= 1024 && sent < 3000, story(run));
      else assert.equal(sent, 1024, story(run));
      if (row.log) assert.ok(run.log.includes(row.log), story(run));
    });
  }
});
