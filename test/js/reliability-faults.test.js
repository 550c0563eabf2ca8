'use strict';
// Faults a real backend library can bring, one row each: every row must end
// with its log lines, the process's usual exit and no signal.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir } = require('./harness');
const { slow, describe } = require('./stress-common');

/** Asserts that `expected` (strings or RegExps) appear in `log` in this order. */
function assertInOrder(log, expected, run) {
  let at = 0;
  for (const want of expected) {
    const found = log.findIndex((line, i) => i >= at && (want instanceof RegExp ? want.test(line) : line === want));
    assert.ok(found >= 0, `log line ${want} not found after line ${at}\n${describe(run)}\nlog:\n${log.join('\n')}`);
    at = found + 1;
  }
}

const lib = (name) => `${backendDir(name)}/libsarnwick.so`;
const loaded = (name) => [`try load dll :${lib(name)}`, 'Load DLL successful '];
const MIB = 1048576;

// folder: the backend folder (a fake's name, or code giving a path);
// calls: CallAsyncFunction's [name, param] in order; results: what reaches
// the result callback; log: lines that must appear, in order.
const rows = [
  {
    name: 'library file missing',
    folder: 'HERE + "/none"',
    calls: [['emit', 'x']],
    results: [],
    log: [/^try load dll :.*\/none\/libsarnwick\.so$/, /^Load failed .*\/none\/libsarnwick\.so: cannot open shared object file: No such file or directory$/, 'start', 'addon stopped listen '],
  },
  {
    name: 'not a shared object',
    prep: 'fs.mkdirSync(HERE + "/text"); fs.writeFileSync(HERE + "/text/libsarnwick.so", "not a library\\n".repeat(100));',
    folder: 'HERE + "/text"',
    calls: [['emit', 'x']],
    results: [],
    log: [/^Load failed .*\/text\/libsarnwick\.so: invalid ELF header$/, 'start', 'addon stopped listen '],
  },
  {
    name: 'an empty file',
    prep: 'fs.mkdirSync(HERE + "/empty"); fs.writeFileSync(HERE + "/empty/libsarnwick.so", "");',
    folder: 'HERE + "/empty"',
    calls: [['emit', 'x']],
    results: [],
    log: [/^Load failed .*\/empty\/libsarnwick\.so: file too short$/, 'start', 'addon stopped listen '],
  },
  {
    name: 'export setDllDirectory missing',
    backend: 'no_setdir',
    calls: [['emit', 'a'], ['emit', 'b']],
    results: ['b'],
    log: [...loaded('no_setdir'), `notify folder path: ${backendDir('no_setdir')}`, /^Dlsym Error: .*setDllDirectory/, "can't find function setDllDirectory", 'start', `free ${lib('no_setdir')}`, ...loaded('no_setdir'), 'start', 'begin call func emit paramLen(1), callback(cb)'],
  },
  {
    name: 'export callAsyncFunction_CharStr missing',
    backend: 'no_call',
    calls: [['emit', 'a']],
    results: [],
    log: [...loaded('no_call'), 'begin call func emit paramLen(1), callback(cb)', /^Dlsym Error: .*callAsyncFunction_CharStr/, "can't find function callAsyncFunction_CharStr", 'end call func emit'],
  },
  {
    name: 'export getAsyncExecuteResult_CharStr missing',
    backend: 'no_poll',
    calls: [['emit', 'a']],
    results: [],
    log: [...loaded('no_poll'), /^Dlsym Error: .*getAsyncExecuteResult_CharStr/, "can't find function getAsyncExecuteResult_CharStr", 'addon stopped listen '],
  },
  {
    name: 'export stopAsyncEngine_CharStr missing',
    backend: 'no_stop',
    calls: [['emit', 'a']],
    results: ['a'],
    log: ['sent Result to js', 'start', /^Dlsym Error: .*stopAsyncEngine_CharStr/, "can't find function stopAsyncEngine_CharStr", `free ${lib('no_stop')}`, 'addon stopped listen '],
  },
  {
    name: 'callAsyncFunction_CharStr throws std::exception',
    backend: 'ok',
    calls: [['throw_std', ''], ['emit', 'after']],
    results: ['after'],
    log: ['begin call func throw_std paramLen(0), callback(cb)', 'Exception happend, callAsyncFunction_CharStr', 'end call func throw_std'],
  },
  {
    name: 'setDllDirectory throws std::exception',
    backend: 'setdir_throw',
    calls: [['emit', 'a'], ['emit', 'b']],
    results: ['b'],
    log: [`notify folder path: ${backendDir('setdir_throw')}`, 'Exception happend, setDllDirectory', 'start', `free ${lib('setdir_throw')}`, ...loaded('setdir_throw'), 'start', 'begin call func emit paramLen(1), callback(cb)'],
  },
  {
    name: 'getAsyncExecuteResult_CharStr throws std::exception three times',
    backend: 'ok',
    calls: [['poll_throw', '3'], ['emit', 'after']],
    results: ['after'],
    log: ['Exception happend, getAsyncExecuteResult_CharStr', 'Exception happend, getAsyncExecuteResult_CharStr', 'Exception happend, getAsyncExecuteResult_CharStr', 'get Result from dll(6): after'],
  },
  {
    name: 'stopAsyncEngine_CharStr throws std::exception',
    backend: 'stop_throw',
    calls: [['emit', 'a']],
    results: ['a'],
    log: ['start', 'Exception happend, stopAsyncEngine_CharStr', `free ${lib('stop_throw')}`, 'addon stopped listen '],
  },
  {
    name: 'callAsyncFunction_CharStr throws an int',
    backend: 'ok',
    calls: [['throw_int', ''], ['emit', 'after']],
    results: ['after'],
    log: ['Exception happend, callAsyncFunction_CharStr', 'end call func throw_int'],
  },
  {
    name: 'callAsyncFunction_CharStr throws an unknown type',
    backend: 'ok',
    calls: [['throw_other', ''], ['emit', 'after']],
    results: ['after'],
    log: ['Exception happend, callAsyncFunction_CharStr', 'end call func throw_other'],
  },
  {
    name: 'startSavingExecuteResult_CharStr throws an unknown type',
    backend: 'startsave_throw',
    calls: [['emit', 'a'], ['emit', 'b']],
    results: ['b'],
    log: ['start', 'Exception happend, startSavingExecuteResult_CharStr', 'start', `free ${lib('startsave_throw')}`, ...loaded('startsave_throw'), 'begin call func emit paramLen(1), callback(cb)'],
  },
  {
    name: 'setDllDirectory returns 0',
    backend: 'setdir_zero',
    calls: [['emit', 'a'], ['emit', 'b']],
    results: ['b'],
    log: [`notify folder path: ${backendDir('setdir_zero')}`, 'start', `free ${lib('setdir_zero')}`, ...loaded('setdir_zero'), 'start', 'begin call func emit paramLen(1), callback(cb)'],
  },
  {
    name: 'setDllDirectory returns 1',
    backend: 'setdir_other',
    calls: [['emit', 'a'], ['emit', 'b']],
    results: ['b'],
    log: [`notify folder path: ${backendDir('setdir_other')}`, 'start', `free ${lib('setdir_other')}`, ...loaded('setdir_other'), 'start', 'begin call func emit paramLen(1), callback(cb)'],
  },
  {
    name: 'startSavingExecuteResult_CharStr returns 0',
    backend: 'startsave_zero',
    calls: [['emit', 'a'], ['emit', 'b']],
    results: ['b'],
    log: [`notify folder path: ${backendDir('startsave_zero')}`, 'start', 'start', `free ${lib('startsave_zero')}`, ...loaded('startsave_zero'), 'begin call func emit paramLen(1), callback(cb)'],
  },
  {
    name: 'poll length -5',
    backend: 'ok',
    calls: [['emit_hex', '616263:-5']],
    results: ['abc'],
    log: ['get Result from dll(-5): abc', 'Result length -5 out of range, sending its text of 3 bytes', 'sent Result to js'],
  },
  {
    name: 'poll length -2147483648',
    backend: 'ok',
    calls: [['emit_hex', '616263:-2147483648']],
    results: ['abc'],
    log: ['get Result from dll(-2147483648): abc', 'Result length -2147483648 out of range, sending its text of 3 bytes', 'sent Result to js'],
  },
  {
    name: 'poll length one above the capacity',
    backend: 'ok',
    calls: [['emit_hex', `616263:${MIB + 1}`]],
    results: ['abc'],
    log: [`get Result from dll(${MIB + 1}): abc`, `Result length ${MIB + 1} out of range, sending its text of 3 bytes`, 'sent Result to js'],
  },
  {
    name: 'poll length 2147483647',
    backend: 'ok',
    calls: [['emit_hex', '616263:2147483647']],
    results: ['abc'],
    log: ['get Result from dll(2147483647): abc', 'Result length 2147483647 out of range, sending its text of 3 bytes', 'sent Result to js'],
  },
  {
    name: 'poll result without a NUL',
    backend: 'ok',
    calls: [['emit_hex', '616263']],
    results: ['abc'],
    log: ['get Result from dll(3): abc', 'sent Result to js'],
  },
  {
    name: 'poll result without a NUL after a longer one',
    backend: 'ok',
    calls: [['emit', 'hello world'], ['emit_hex', '616263']],
    results: ['hello world', 'abc'],
    log: ['get Result from dll(12): hello world', 'sent Result to js', 'get Result from dll(3): abc', 'sent Result to js'],
  },
  {
    name: 'poll length -5 without a NUL after a longer result',
    backend: 'ok',
    calls: [['emit', 'hello world'], ['emit_hex', '616263:-5']],
    results: ['hello world', 'abc'],
    log: ['get Result from dll(-5): abc', 'Result length -5 out of range, sending its text of 3 bytes', 'sent Result to js'],
  },
  {
    name: 'poll result filling the whole buffer without a NUL',
    backend: 'ok',
    calls: [['emit_size', String(MIB)]],
    results: [`x*${MIB}`],
    log: [`get Result from dll(${MIB}): ${'x'.repeat(1022 - `get Result from dll(${MIB}): `.length)}`, 'sent Result to js'],
  },
];

function scenario(row) {
  const folder = row.backend ? `backend(${JSON.stringify(row.backend)})` : row.folder;
  const calls = row.calls.map(([name, param]) => `korvane.CallAsyncFunction(${JSON.stringify(name)}, ${JSON.stringify(param)}, 'cb');`);
  return `
const fs = require('node:fs');
${row.prep || ''}
// Long results are shown by their length and byte.
const show = (r) => (r.length > 100 && r === r[0].repeat(r.length) ? r[0] + '*' + r.length : r);
korvane.StartListenToResult(2, ${folder}, (r) => console.log('result ' + JSON.stringify(show(r))), () => console.log('complete'));
${calls.join('\n')}
setTimeout(() => console.log('stop ' + korvane.StopListenToResult()), 150);
`;
}

for (const row of rows) {
  test(`backend fault: ${row.name}`, async () => {
    const run = await runScenario(scenario(row), { timeoutMs: 20000 * slow });
    assert.equal(run.signal, null, describe(run));
    assert.equal(run.code, 0, describe(run));
    const out = run.stdout.trim().split('\n');
    assert.deepEqual(out, [...row.results.map((r) => `result ${JSON.stringify(r)}`), 'stop true', 'complete'], describe(run));
    assertInOrder(run.log, row.log, run);
    assert.equal(run.log.at(-1), 'addon stopped listen ', describe(run));
  });
}

// A poll that blocks for seconds: a stop, and each exit path, wait for it
// (the library cannot be closed under it) and then return.
const BLOCK_MS = 3000;
const blockRows = [
  // The JavaScript thread is blocked in the stop, so the result comes after it.
  { name: 'StopListenToResult', end: "const t0 = Date.now(); console.log('stop ' + korvane.StopListenToResult()); process.stderr.write('STOP MS ' + (Date.now() - t0) + '\\n')", code: 0, out: ['stop true', 'result "unblocked"', 'complete'] },
  { name: 'process.exit(0)', end: 'process.exit(0)', code: 0, out: [] },
  { name: 'an uncaught exception', end: "throw new Error('boom')", code: 1, out: [] },
];

for (const row of blockRows) {
  test(`backend fault: a poll blocked for ${BLOCK_MS} ms, then ${row.name}`, async (t) => {
    const run = await runScenario(`
korvane.StartListenToResult(2, backend('ok'), (r) => console.log('result ' + JSON.stringify(r)), () => console.log('complete'));
korvane.CallAsyncFunction('poll_block', '${BLOCK_MS}', 'cb');
setTimeout(() => {
  process.stderr.write('END AT ' + Date.now() + '\\n');
  ${row.end};
}, 200);
`, { timeoutMs: (BLOCK_MS + 20000) * slow });
    const closedAt = Date.now();
    assert.equal(run.signal, null, describe(run));
    assert.equal(run.timedOut, false, describe(run));
    assert.equal(run.code, row.code, describe(run));
    assert.deepEqual(run.stdout.trim().split('\n').filter(Boolean), row.out, describe(run));
    const endAt = Number(/END AT (\d+)/.exec(run.stderr)[1]);
    const latency = closedAt - endAt;
    // The blocked poll still had about BLOCK_MS - 200 ms to go.
    assert.ok(latency >= BLOCK_MS - 1000, `returned after ${latency} ms, before the poll ended\n${describe(run)}`);
    if (row.name === 'StopListenToResult') {
      const stopMs = Number(/STOP MS (\d+)/.exec(run.stderr)[1]);
      assert.ok(stopMs >= BLOCK_MS - 1000, `the stop returned after ${stopMs} ms, before the poll ended`);
      t.diagnostic(`poll blocked ${BLOCK_MS} ms, stop 200 ms in: StopListenToResult returned after ${stopMs} ms`);
      assertInOrder(run.log, ['get Result from dll(10): unblocked', 'sent Result to js', 'start', `free ${lib('ok')}`, 'addon stopped listen '], run);
    } else {
      assertInOrder(run.log, ['get Result from dll(10): unblocked', 'listener stopped at exit', `free ${lib('ok')}`], run);
    }
    t.diagnostic(`poll blocked ${BLOCK_MS} ms, ${row.name} 200 ms in: process ended ${latency} ms after it`);
  });
}

test('backend fault: every poll takes 200 ms; stop latency', async (t) => {
  const run = await runScenario(`
korvane.StartListenToResult(0, backend('slow_poll'), (r) => console.log('result ' + r), () => console.log('complete'));
korvane.CallAsyncFunction('emit', 'slow', 'cb');
setTimeout(() => {
  const t0 = process.hrtime.bigint();
  const s = korvane.StopListenToResult();
  console.log('stop ' + s + ' ' + Number((process.hrtime.bigint() - t0) / 1000000n));
}, 500);
`, { timeoutMs: 20000 * slow });
  assert.equal(run.signal, null, describe(run));
  assert.equal(run.code, 0, describe(run));
  const out = run.stdout.trim().split('\n');
  assert.equal(out[0], 'result slow', describe(run));
  const [, word, ms] = /^stop (\S+) (\d+)$/.exec(out[1]);
  assert.equal(word, 'true');
  assert.equal(out[2], 'complete');
  assert.ok(Number(ms) >= 30, `the stop returned after ${ms} ms`);
  t.diagnostic(`poll of 200 ms: StopListenToResult returned after ${ms} ms`);
});
