'use strict';
// UV_THREADPOOL_SIZE=1: the listener holds the only thread of the worker
// pool for its whole run. What runs on the JavaScript thread goes on; work
// that needs the pool (fs callbacks, crypto, dns.lookup, zlib) waits until
// the listener has stopped; the stop and every exit still return.
const test = require('node:test');
const assert = require('node:assert/strict');
const { BINDING, runScenario } = require('./harness');
const { scale, slow, figure, describe } = require('./stress-common');

const env = { UV_THREADPOOL_SIZE: '1' };

test('UV_THREADPOOL_SIZE=1: what runs while the listener holds the pool, and after the stop', async (t) => {
  for (let i = 0; i < scale.poolRuns; i++) {
    const run = await runScenario(`
const fs = require('node:fs');
const events = [];
const mark = (e) => events.push(e);
korvane.StartListenToResult(5, backend('ok'), (r) => mark('result ' + r), () => mark('complete'));
korvane.CallAsyncFunction('emit', 'one', 'cb');
fs.readFile(__filename, () => mark('fs.readFile'));
require('node:crypto').pbkdf2('a', 'b', 1, 32, 'sha256', () => mark('crypto.pbkdf2'));
require('node:dns').lookup('localhost', () => mark('dns.lookup'));
require('node:zlib').gzip('text', () => mark('zlib.gzip'));
fs.readFileSync(__filename);
mark('fs.readFileSync');
setTimeout(() => mark('timer'), 20);
setTimeout(() => {
  korvane.CallAsyncFunction('emit', 'two', 'cb');
  setTimeout(() => {
    const t0 = Date.now();
    mark('stop ' + korvane.StopListenToResult());
    process.stderr.write('STOP MS ' + (Date.now() - t0) + '\\n');
  }, 100);
}, 300);
process.on('exit', () => console.log('FIGURE ' + JSON.stringify(events)));
`, { env, timeoutMs: 20000 * slow });
    assert.equal(run.signal, null, describe(run));
    assert.equal(run.code, 0, describe(run));
    const events = figure(run);
    const stop = events.indexOf('stop true');
    assert.ok(stop > 0, describe(run));
    const before = events.slice(0, stop);
    const after = events.slice(stop + 1);
    // Works while listening: the JavaScript thread, and results from the pool thread.
    for (const e of ['fs.readFileSync', 'result one', 'timer', 'result two']) assert.ok(before.includes(e), `${e} before the stop: ${events}`);
    if (BINDING === 'nan') {
      // Waits for the pool: nothing of it completes until the listener has stopped.
      for (const e of ['fs.readFile', 'crypto.pbkdf2', 'dns.lookup', 'zlib.gzip', 'complete']) assert.ok(after.includes(e), `${e} after the stop: ${events}`);
    } else {
      // The Node-API listener polls on a thread of its own: the pool is free.
      for (const e of ['fs.readFile', 'crypto.pbkdf2', 'dns.lookup', 'zlib.gzip']) assert.ok(before.includes(e), `${e} before the stop: ${events}`);
      assert.ok(after.includes('complete'), `complete after the stop: ${events}`);
    }
    if (i === 0) t.diagnostic(`events: ${events.join(', ')}; stop took ${/STOP MS (\d+)/.exec(run.stderr)[1]} ms`);
  }
});

test('UV_THREADPOOL_SIZE=1: a second StartListenToResult takes the pool thread over', async () => {
  const run = await runScenario(`
const events = [];
korvane.StartListenToResult(5, backend('ok'), (r) => events.push('first ' + r), () => events.push('first complete'));
korvane.CallAsyncFunction('emit', 'a', 'cb');
setTimeout(() => {
  korvane.StartListenToResult(5, backend('ok'), (r) => events.push('second ' + r), () => events.push('second complete'));
  korvane.CallAsyncFunction('emit', 'b', 'cb');
  setTimeout(() => events.push('stop ' + korvane.StopListenToResult()), 200);
}, 200);
process.on('exit', () => console.log('FIGURE ' + JSON.stringify(events)));
`, { env, timeoutMs: 20000 * slow });
  assert.equal(run.signal, null, describe(run));
  assert.equal(run.code, 0, describe(run));
  assert.deepEqual(figure(run), ['first a', 'first complete', 'second b', 'stop true', 'second complete'], describe(run));
});

test('UV_THREADPOOL_SIZE=1: a stop while the listener still waits behind other pool work', async (t) => {
  // The pool's only thread is busy with crypto when the listener is queued;
  // the stop waits until the listener has had its turn, then returns.
  const run = await runScenario(`
const crypto = require('node:crypto');
let cryptoMs = 0;
const c0 = Date.now();
crypto.pbkdf2('a', 'b', 300000, 32, 'sha256', () => { cryptoMs = Date.now() - c0; });
korvane.StartListenToResult(5, backend('ok'), () => {}, () => console.log('complete'));
const t0 = Date.now();
const s = korvane.StopListenToResult();
console.log('FIGURE ' + JSON.stringify({ stop: s, stopMs: Date.now() - t0 }));
process.on('exit', () => console.log('CRYPTO ' + cryptoMs));
`, { env, timeoutMs: 30000 * slow });
  assert.equal(run.signal, null, describe(run));
  assert.equal(run.code, 0, describe(run));
  const f = figure(run);
  assert.equal(f.stop, 'true');
  const cryptoMs = Number(/CRYPTO (\d+)/.exec(run.stdout)[1]);
  // A real stop (the listener was queued), and the crypto callback could only
  // run once the blocked JavaScript thread was free again.
  assert.ok(f.stopMs >= 30, describe(run));
  assert.ok(cryptoMs >= f.stopMs, describe(run));
  t.diagnostic(`pbkdf2 held the pool ${cryptoMs} ms; the stop returned after ${f.stopMs} ms`);
});

const exits = [
  { name: 'process.exit(4)', end: 'process.exit(4)', code: 4 },
  { name: 'an uncaught exception', end: "throw new Error('boom')", code: 1 },
];
for (const e of exits) {
  test(`UV_THREADPOOL_SIZE=1: ${e.name} while listening, with pool work queued behind the listener`, async () => {
    const run = await runScenario(`
korvane.StartListenToResult(5, backend('ok'), () => {}, () => {});
korvane.CallAsyncFunction('emit_lazy', '100000000', 'cb');
require('node:fs').readFile(__filename, () => console.log('readFile'));
setTimeout(() => { ${e.end}; }, 200);
`, { env, timeoutMs: 20000 * slow });
    assert.equal(run.timedOut, false, describe(run));
    assert.equal(run.signal, null, describe(run));
    assert.equal(run.code, e.code, describe(run));
    // The NAN listener holds the one pool thread; the Node-API one holds none.
    assert.equal(run.stdout.includes('readFile'), BINDING === 'napi', describe(run));
    assert.equal(run.log.at(-2), 'listener stopped at exit', describe(run));
  });
}
