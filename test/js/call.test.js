'use strict';
// CallAsyncFunction: loading the backend, converting arguments, forwarding.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir, jsonLines, cutForLog } = require('./harness');

const OK = backendDir('ok');
const LIB = `${OK}/libsarnwick.so`;

// Listens on `variant`, runs `body`, and once `results` results have come
// (at once when 0) stops and prints { results, stop }. `body` may print
// lines of its own before that; `attempt(fn)` reports what fn returned or threw.
const listening = (body, { results = 0, variant = 'ok' } = {}) => `
const results = [];
const attempt = (fn) => {
  try {
    return { returned: typeof fn() };
  } catch (error) {
    return { threw: String(error) };
  }
};
const finish = () => console.log(JSON.stringify({ results, stop: korvane.StopListenToResult() }));
korvane.StartListenToResult(1, backend(${JSON.stringify(variant)}), (text) => {
  results.push(text);
  if (results.length === ${results}) finish();
}, () => {});
${body}
${results === 0 ? 'setImmediate(finish);' : ''}
`;

// The lines from "begin call func <name>" to "end call func <name>".
function callLines(log, name) {
  const begin = log.findIndex((line) => line.startsWith(`begin call func ${name} `));
  const end = log.indexOf(`end call func ${name}`, begin);
  assert.ok(begin >= 0 && end > begin, `no call of ${name} in\n${log.join('\n')}`);
  // The listener's own lines fall wherever its thread got to: a backend that
  // hands a result out at once may have it polled inside the call.
  return log.slice(begin, end + 1).filter((line) => line !== 'sent Result to js' && !line.startsWith('get Result from dll'));
}

test('before any StartListenToResult nothing is loaded, converted or forwarded', async () => {
  const run = await runScenario(`
let conversions = 0;
const loud = { toString() { conversions += 1; throw new Error('converted'); } };
const outcomes = [];
for (const args of [['f', 'p', 'c'], [Symbol('s'), loud, loud]]) {
  try {
    outcomes.push(typeof korvane.CallAsyncFunction(...args));
  } catch (error) {
    outcomes.push(String(error));
  }
}
console.log(JSON.stringify({ outcomes, conversions }));
`);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [{ outcomes: ['undefined', 'undefined'], conversions: 0 }]);
  // Each failed load is followed by the backend unload, which writes "start".
  assert.deepEqual(run.log, ['dll dir path not specified', 'start', 'dll dir path not specified', 'start']);
  assert.deepEqual(run.trace, []);
});

test('a folder without the library: nothing is forwarded, and a later call tries the same path again', async () => {
  const run = await runScenario(`
const fs = require('node:fs');
const path = require('node:path');
const folder = path.join(HERE, 'later');
korvane.StartListenToResult(1, folder, (text) => {
  console.log(JSON.stringify({ result: text, stop: korvane.StopListenToResult() }));
}, () => {});
let conversions = 0;
const loud = { toString() { conversions += 1; return 'loud'; } };
console.log(JSON.stringify({ returned: typeof korvane.CallAsyncFunction('emit', loud, loud), conversions }));
fs.mkdirSync(folder);
fs.copyFileSync(path.join(backend('ok'), 'libsarnwick.so'), path.join(folder, 'libsarnwick.so'));
korvane.CallAsyncFunction('emit', 'found', '');
`);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [{ returned: 'undefined', conversions: 0 }, { result: 'found', stop: 'true' }]);
  const folder = `${run.dir}/later`;
  const lib = `${folder}/libsarnwick.so`;
  // The loader's own words follow the path.
  assert.ok(run.log[3].startsWith(`Load failed ${lib}: `), run.log[3]);
  assert.deepEqual(run.log.slice(0, 5), [
    'begin listen to dll at interval of 1 ms',
    `dir path: ${folder}`,
    `try load dll :${lib}`,
    run.log[3],
    'start',
  ]);
  assert.deepEqual(run.log.slice(5, 9), [`try load dll :${lib}`, 'Load DLL successful ', `notify folder path: ${folder}`, 'start']);
  assert.deepEqual(run.trace.slice(0, 4), ['load', `setDllDirectory ${folder}`, 'startSavingExecuteResult_CharStr', 'callAsyncFunction_CharStr emit|found|']);
});

test('the first call loads and registers the backend; a second call forwards at once', async () => {
  const run = await runScenario(
    listening(`
console.log(JSON.stringify([attempt(() => korvane.CallAsyncFunction('noop', 'p', 'cb')),
                            attempt(() => korvane.CallAsyncFunction('noop2', 'pq', 'cb2'))]));
`),
  );
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [[{ returned: 'undefined' }, { returned: 'undefined' }], { results: [], stop: 'true' }]);
  assert.deepEqual(run.log, [
    'begin listen to dll at interval of 1 ms',
    `dir path: ${OK}`,
    `try load dll :${LIB}`,
    'Load DLL successful ',
    `notify folder path: ${OK}`,
    'start',
    'begin call func noop paramLen(1), callback(cb)',
    'end call func noop',
    'begin call func noop2 paramLen(2), callback(cb2)',
    'end call func noop2',
    'start',
    `free ${LIB}`,
    'addon stopped listen ',
  ]);
  assert.deepEqual(run.trace, [
    'load',
    `setDllDirectory ${OK}`,
    'startSavingExecuteResult_CharStr',
    'callAsyncFunction_CharStr noop|p|cb',
    'callAsyncFunction_CharStr noop2|pq|cb2',
    'stopAsyncEngine_CharStr',
    'unload',
  ]);
});

// Arguments by position: what the backend receives and the log shows.
for (const { args, received, logged } of [
  { args: "'f'", received: 'f|undefined|undefined', logged: 'begin call func f paramLen(9), callback(undefined)' },
  { args: '1, {}, null', received: '1|[object Object]|null', logged: 'begin call func 1 paramLen(15), callback(null)' },
  { args: '', received: 'undefined|undefined|undefined', logged: 'begin call func undefined paramLen(9), callback(undefined)' },
  {
    args: "'n', 'p', 'c', 'ignored'",
    received: 'n|p|c',
    logged: 'begin call func n paramLen(1), callback(c)',
  },
]) {
  test(`CallAsyncFunction(${args}) forwards ${received}`, async () => {
    const run = await runScenario(listening(`console.log(JSON.stringify(attempt(() => korvane.CallAsyncFunction(${args}))));`));
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(jsonLines(run)[0], { returned: 'undefined' });
    const name = received.split('|')[0];
    assert.deepEqual(callLines(run.log, name), [logged, `end call func ${name}`]);
    assert.deepEqual(
      run.trace.filter((line) => line.startsWith('callAsyncFunction_CharStr')),
      [`callAsyncFunction_CharStr ${received}`],
    );
  });
}

// The parameter text as the backend reads it (NUL-terminated, from the fake's
// echo) and its whole byte length as logged. A text with a NUL passes up to
// it, and says so. (Failed conversions: bad-input.test.js.)
for (const { label, value, seen, length, cut } of [
  { label: 'U+00E9', value: "'\\u00e9'", seen: '\u00e9', length: 2 },
  { label: 'a surrogate pair', value: "'\\u20ac\\u{1d11e}'", seen: '\u20ac\u{1d11e}', length: 7 },
  { label: 'a lone surrogate', value: "'\\ud800'", seen: '\ufffd', length: 3 },
  { label: 'a lone low surrogate before a letter', value: "'\\udc00x'", seen: '\ufffdx', length: 4 },
  { label: 'an embedded NUL', value: "'a\\0b'", seen: 'a', length: 3, cut: 'parameter has a NUL byte: 1 of its 3 bytes pass' },
  { label: 'the empty string', value: "''", seen: '', length: 0 },
  { label: 'a fraction', value: '2.5', seen: '2.5', length: 3 },
  { label: 'negative zero', value: '-0', seen: '0', length: 1 },
  { label: 'a BigInt', value: '10n', seen: '10', length: 2 },
  { label: 'an array', value: '[1, [2, 3]]', seen: '1,2,3', length: 5 },
  { label: 'an object with its own toString', value: "{ toString: () => 'own text' }", seen: 'own text', length: 8 },
]) {
  test(`a parameter of ${label} reaches the backend as ${JSON.stringify(seen)}, length ${length}`, async () => {
    const run = await runScenario(
      listening(`console.log(JSON.stringify(attempt(() => korvane.CallAsyncFunction('echo_args', ${value}, 'cb'))));`, {
        results: 1,
      }),
    );
    assert.equal(run.code, 0, run.stderr);
    const [outcome, { results }] = jsonLines(run);
    assert.deepEqual(outcome, { returned: 'undefined' });
    assert.deepEqual(results.map((text) => JSON.parse(text)), [{ name: 'echo_args', param: seen, callback: 'cb' }]);
    assert.deepEqual(callLines(run.log, 'echo_args'), [
      `begin call func echo_args paramLen(${length}), callback(cb)`,
      'end call func echo_args',
    ]);
    assert.equal(run.log.includes(cut), Boolean(cut), run.log.join('\n'));
  });
}

test('a failed conversion of the callback text gives an empty text, and the call goes on', async () => {
  const run = await runScenario(
    listening(`console.log(JSON.stringify(attempt(() => korvane.CallAsyncFunction('echo_args', 'p', Symbol('callback')))));`, {
      results: 1,
    }),
  );
  assert.equal(run.code, 0, run.stderr);
  const [outcome, { results }] = jsonLines(run);
  assert.match(outcome.threw, /^TypeError/);
  assert.deepEqual(results.map((text) => JSON.parse(text)), [{ name: 'echo_args', param: 'p', callback: '' }]);
  assert.deepEqual(callLines(run.log, 'echo_args'), ['begin call func echo_args paramLen(1), callback()', 'end call func echo_args']);
  assert.ok(run.log.includes('callback text conversion failed'), run.log.join('\n'));
});

// Whatever the backend does with the call, the caller gets undefined, both
// lines are written, and the next call still works.
for (const { label, variant = 'ok', name, param = '', between } of [
  { label: 'returns 951', name: 'ret', param: '951', between: [] },
  { label: 'returns -1', name: 'ret', param: '-1', between: [] },
  { label: 'throws a std::exception', name: 'throw_std', between: ['Exception happend, callAsyncFunction_CharStr'] },
  { label: 'throws an int', name: 'throw_int', between: ['Exception happend, callAsyncFunction_CharStr'] },
  { label: 'throws a non-standard type', name: 'throw_other', between: ['Exception happend, callAsyncFunction_CharStr'] },
  {
    label: 'lacks the export',
    variant: 'no_call',
    name: 'anything',
    between: [/^Dlsym Error: .*callAsyncFunction_CharStr/, "can't find function callAsyncFunction_CharStr"],
  },
]) {
  test(`a backend that ${label}: undefined, both lines, the next call still forwarded`, async () => {
    const forwarded = variant === 'ok';
    const run = await runScenario(
      listening(
        `
console.log(JSON.stringify(attempt(() => korvane.CallAsyncFunction(${JSON.stringify(name)}, ${JSON.stringify(param)}, 'cb'))));
korvane.CallAsyncFunction('emit', 'after', 'cb');
`,
        { variant, results: forwarded ? 1 : 0 },
      ),
    );
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(jsonLines(run), [{ returned: 'undefined' }, { results: forwarded ? ['after'] : [], stop: 'true' }]);
    const lines = callLines(run.log, name);
    assert.equal(lines.length, between.length + 2, lines.join('\n'));
    assert.equal(lines[0], `begin call func ${name} paramLen(${param.length}), callback(cb)`);
    between.forEach((expected, at) => assert.match(lines[at + 1], expected instanceof RegExp ? expected : new RegExp(`^${expected}$`)));
    assert.equal(lines.at(-1), `end call func ${name}`);
    assert.deepEqual(callLines(run.log, 'emit').slice(0, 1), ['begin call func emit paramLen(5), callback(cb)']);
  });
}

test('texts longer than a log line are cut in the log and reach the backend whole', async () => {
  const param = 'p'.repeat(3000);
  const callback = `${'c'.repeat(1999)}\u00e9`;
  const name = 'n'.repeat(1500);
  const run = await runScenario(
    listening(
      `
korvane.CallAsyncFunction('echo_args', ${JSON.stringify(param)}, ${JSON.stringify(callback)});
korvane.CallAsyncFunction(${JSON.stringify(name)}, 'x', 'cb');
`,
      { results: 1 },
    ),
  );
  assert.equal(run.code, 0, run.stderr);
  const [{ results }] = jsonLines(run);
  assert.deepEqual(results.map((text) => JSON.parse(text)), [{ name: 'echo_args', param, callback }]);

  const begin = cutForLog(`begin call func echo_args paramLen(3000), callback(${callback})`);
  assert.equal(begin.length, 1022);
  assert.ok(run.log.includes(begin), 'cut begin line');
  assert.ok(run.log.includes(cutForLog(`get Result from dll(${Buffer.byteLength(results[0]) + 1}): ${results[0]}`)), 'cut result line');
  assert.ok(run.log.includes(cutForLog(`begin call func ${name} paramLen(1), callback(cb)`)), 'cut begin line of the long name');
  assert.ok(run.log.includes(cutForLog(`end call func ${name}`)), 'cut end line of the long name');
  assert.ok(run.log.every((line) => line.length <= 1022));
  assert.ok(run.trace.includes(`callAsyncFunction_CharStr echo_args|${param}|${callback}`));
  assert.ok(run.trace.includes(`callAsyncFunction_CharStr ${name}|x|cb`));
});
