'use strict';
// The add-on in Worker threads. It registers the old load-time way, so only
// the first context that loads it can use it; a Worker that loaded it may
// end in any way while results flow, and the process must go on unharmed.
const test = require('node:test');
const assert = require('node:assert/strict');
const { BINDING, runScenario, backendDir, repo } = require('./harness');
const { scale, slow, describe } = require('./stress-common');

const OK = backendDir('ok');
// index.js's words for Node's bare "Module did not self-register".
const LOADED_ALREADY = /^Korvane\.node \(.*\.node\) is loaded already in this process: /;
const NOT_SELF_REGISTERED = /Korvane\.node \(.*\.node\) is loaded already in this process: /;

// The Worker's body: listens, starts a long burst of results and ends the
// way the parent's message says.
function workerBody() {
  return `
const { parentPort } = require('node:worker_threads');
const k = require(${JSON.stringify(repo)});
let seen = 0;
k.StartListenToResult(0, ${JSON.stringify(OK)}, () => {
  if (seen++ === 0) parentPort.postMessage('first result');
}, () => {
  parentPort.postMessage('complete');
  parentPort.close();
});
k.CallAsyncFunction('emit_n', '200000', 'cb');
parentPort.on('message', (m) => {
  if (m === 'exit') process.exit(0);
  if (m === 'throw') setImmediate(() => { throw new Error('boom'); });
  if (m === 'reject') Promise.reject(new Error('rejected'));
  if (m === 'stop') parentPort.postMessage('stop:' + k.StopListenToResult());
});
`;
}

// The parent: starts the Worker, ends it at its first result (`end`), then
// tries to load the add-on itself.
function parentScript(end) {
  return `
const { Worker } = require('node:worker_threads');
const w = new Worker(${JSON.stringify(workerBody())}, { eval: true });
w.on('message', (m) => {
  console.log('worker says ' + m);
  if (m !== 'first result') return;
  if (${JSON.stringify(end)} === 'terminate') w.terminate();
  else if (${JSON.stringify(end)} === 'main exit') process.exit(5);
  else w.postMessage(${JSON.stringify(end)});
});
w.on('error', (e) => console.log('worker error ' + e.message));
w.on('exit', (code) => {
  console.log('worker exit ' + code);
  try {
    require(${JSON.stringify(repo)});
    console.log('main loaded');
  } catch (e) {
    console.log('main load failed: ' + e.message);
  }
});
`;
}

// stoppedBy: the log line of whatever ended the listener: the Worker's
// 'exit' listener, or the teardown of its environment.
const AT_EXIT = 'listener stopped at exit';
const AT_TEARDOWN = 'stopping the listener at teardown';
// The Node-API build has no hook that a Worker's exit runs: its
// environment's teardown stops the listener.
const AT_WORKER_EXIT = BINDING === 'nan' ? AT_EXIT : AT_TEARDOWN;
const rows = [
  { name: 'process.exit() in the Worker', end: 'exit', workerExit: 0, code: 0, stoppedBy: AT_WORKER_EXIT },
  { name: 'worker.terminate() from the parent', end: 'terminate', workerExit: 1, code: 0, stoppedBy: AT_TEARDOWN },
  { name: 'uncaught exception in the Worker', end: 'throw', workerExit: 1, code: 0, stoppedBy: AT_WORKER_EXIT, error: 'boom' },
  { name: 'unhandled rejection in the Worker', end: 'reject', workerExit: 1, code: 0, stoppedBy: AT_WORKER_EXIT, error: 'rejected' },
  { name: 'natural end of the Worker after a stop', end: 'stop', workerExit: 0, code: 0, stoppedBy: null },
  { name: 'process.exit(5) in the parent while the Worker listens', end: 'main exit', workerExit: null, code: 5, stoppedBy: AT_TEARDOWN },
];

for (const row of rows) {
  test(`Worker that loaded the add-on first, ended by ${row.name}`, async (t) => {
    for (let run = 0; run < scale.workerRuns; run++) {
      const r = await runScenario(parentScript(row.end), { preamble: false, timeoutMs: 30000 * slow });
      const out = r.stdout.trim().split('\n');
      assert.equal(r.signal, null, describe(r));
      assert.equal(r.timedOut, false, describe(r));
      assert.equal(r.code, row.code, describe(r));
      assert.ok(out.includes('worker says first result'), describe(r));
      if (row.workerExit !== null) {
        assert.ok(out.includes(`worker exit ${row.workerExit}`), describe(r));
        // The file stays mapped, so the parent cannot register it again.
        assert.match(out.at(-1), NOT_SELF_REGISTERED, describe(r));
      }
      if (row.error) assert.ok(out.includes(`worker error ${row.error}`), describe(r));
      if (row.end === 'stop') {
        assert.ok(out.includes('worker says stop:true'), describe(r));
        assert.ok(out.includes('worker says complete'), describe(r));
        assert.ok(r.log.includes('addon stopped listen '), describe(r));
      }
      if (row.stoppedBy) {
        assert.ok(r.log.includes(row.stoppedBy), describe(r));
      } else {
        assert.ok(!r.log.includes(AT_EXIT) && !r.log.includes(AT_TEARDOWN), describe(r));
      }
      // The backend caller closes the library at the process's exit, not
      // when the Worker ends (stopped: it was closed by the stop).
      const free = `free ${OK}/libsarnwick.so`;
      assert.equal(r.log.filter((m) => m === free).length, 1, describe(r));
      if (row.end !== 'stop') assert.equal(r.log.at(-1), free, describe(r));
      if (run === 0) t.diagnostic(`${row.name}: ended in ${r.elapsedMs} ms`);
    }
  });
}

// A Worker's listener asleep in a long interval: its teardown must cut the
// sleep short, as a stop does, or terminate() waits the interval out.
test('a Worker that listens with a 5 s interval ends within 1 s of terminate()', async () => {
  const body = `const { parentPort } = require('node:worker_threads');
const k = require(${JSON.stringify(repo)});
k.StartListenToResult(5000, ${JSON.stringify(OK)}, () => {}, () => {});
k.CallAsyncFunction('noop', '', '');
parentPort.postMessage('listening');`;
  const r = await runScenario(`
const { Worker } = require('node:worker_threads');
const w = new Worker(${JSON.stringify(body)}, { eval: true });
// Its first poll, before or after the library opened, found nothing: it
// sleeps from then on.
w.once('message', () => setTimeout(() => {
  const asked = Date.now();
  w.terminate().then((code) => {
    const took = Date.now() - asked;
    console.log('worker exit ' + code + ' ' + (took < 1000 ? 'within 1 s' : 'after ' + took + ' ms'));
  });
}, 200));
`, { preamble: false, timeoutMs: 30000 * slow });
  assert.equal(r.code, 0, describe(r));
  assert.equal(r.signal, null, describe(r));
  assert.deepEqual(r.stdout.trim().split('\n'), ['worker exit 1 within 1 s'], describe(r));
  assert.ok(r.log.includes('stopping the listener at teardown'), describe(r));
});

test('a Worker cannot load the add-on that the main thread loaded; the main thread keeps working', async () => {
  const r = await runScenario(`
const { Worker } = require('node:worker_threads');
korvane.StartListenToResult(5, backend('ok'), (x) => console.log('result ' + x), () => console.log('complete'));
const w = new Worker(\`try { require(${JSON.stringify(repo)}); console.log('worker loaded'); }
  catch (e) { console.log('worker load failed: ' + e.message); }\`, { eval: true });
w.on('exit', (code) => {
  console.log('worker exit ' + code);
  korvane.CallAsyncFunction('emit', 'after the worker', 'cb');
  setTimeout(() => console.log('stop ' + korvane.StopListenToResult()), 200);
});
`, { timeoutMs: 30000 * slow });
  const out = r.stdout.trim().split('\n');
  assert.equal(r.code, 0, describe(r));
  assert.equal(r.signal, null, describe(r));
  assert.match(out[0].replace('worker load failed: ', ''), LOADED_ALREADY, describe(r));
  assert.deepEqual(out.slice(1), ['worker exit 0', 'result after the worker', 'stop true', 'complete'], describe(r));
});

test('a second Worker is refused after the first one ended while listening', async () => {
  const second = `try { require(${JSON.stringify(repo)}); console.log('second loaded'); }
  catch (e) { console.log('second failed: ' + e.message); }`;
  const r = await runScenario(`
const { Worker } = require('node:worker_threads');
const first = new Worker(${JSON.stringify(workerBody())}, { eval: true });
first.on('message', (m) => { if (m === 'first result') first.terminate(); });
first.on('exit', () => new Worker(${JSON.stringify(second)}, { eval: true }).on('exit', (c) => console.log('second exit ' + c)));
`, { preamble: false, timeoutMs: 30000 * slow });
  const out = r.stdout.trim().split('\n');
  assert.equal(r.code, 0, describe(r));
  assert.equal(r.signal, null, describe(r));
  assert.match(out[0].replace('second failed: ', ''), LOADED_ALREADY, describe(r));
  assert.equal(out[1], 'second exit 0', describe(r));
});

// A thread that loads the package after another has: the message says what
// it means and what to do, and Node's own error is its cause.
{
  const show = `(error) => console.log(JSON.stringify({ message: error.message, code: error.code,
    cause: error.cause && error.cause.message, causeCode: error.cause && error.cause.code }))`;
  const tryLoad = `try { require(${JSON.stringify(repo)}); console.log('loaded'); } catch (error) { (${show})(error); }`;
  const rows = [
    {
      name: 'a Worker after the main thread',
      script: `require(${JSON.stringify(repo)});
new (require('node:worker_threads').Worker)(${JSON.stringify(tryLoad)}, { eval: true });`,
    },
    {
      name: 'the main thread after a Worker',
      script: `new (require('node:worker_threads').Worker)(${JSON.stringify(`require(${JSON.stringify(repo)})`)}, { eval: true })
  .on('exit', () => { ${tryLoad} });`,
    },
    {
      name: 'the main thread again, after its module cache was cleared',
      script: `require(${JSON.stringify(repo)});
for (const key of Object.keys(require.cache)) delete require.cache[key];
${tryLoad}`,
    },
  ];
  for (const row of rows) {
    test(`a second load in the process, ${row.name}: says what it means${BINDING === 'nan' ? ", with Node's error as cause" : ''}`, async () => {
      const r = await runScenario(row.script, { preamble: false, timeoutMs: 30000 * slow });
      assert.equal(r.code, 0, describe(r));
      assert.equal(r.signal, null, describe(r));
      const out = r.stdout.trim().split('\n');
      assert.equal(out.length, 1, describe(r));
      const error = JSON.parse(out[0]);
      assert.match(error.message, LOADED_ALREADY, describe(r));
      assert.ok(error.message.includes('It loads once per process'), error.message);
      assert.ok(error.message.includes('Load korvane in the one thread where the listener lives'), error.message);
      assert.ok(error.message.includes('over a MessagePort (node:worker_threads)'), error.message);
      if (BINDING === 'napi') {
        // Refused by the module itself, which names its own file.
        assert.equal(error.code, 'ERR_KORVANE_LOADED_ELSEWHERE', describe(r));
        assert.equal(error.cause, undefined, describe(r));
        return;
      }
      assert.match(error.cause, /^Module did not self-register: '.*Korvane\.node'\.$|^Module did not self-register: '.*\.glibc\.node'\.$/, describe(r));
      assert.equal(error.code, error.causeCode, describe(r));
      assert.equal(error.code, 'ERR_DLOPEN_FAILED', describe(r));
      // The file it names is the one Node could not register.
      assert.ok(error.cause.includes(/\((.*\.node)\)/.exec(error.message)[1]), error.message);
    });
  }
}
