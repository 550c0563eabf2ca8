'use strict';
// StartListenToResult: the folder it names, the interval it takes, and when
// results begin to flow.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir, jsonLines, inLog, cutForLog, assertInterleaved } = require('./harness');

const OK = backendDir('ok');
const LIB = `${OK}/libsarnwick.so`;

// Each folder is tried twice: as given, where no backend lies (the return
// value and the log), and under the scenario's own folder with a backend
// placed only at the rewritten path, so a load proves which path was used.
for (const { folder, rewritten } of [
  { folder: '/opt/app/resources/app.asar/lib', rewritten: '/opt/app/resources/app.asar.unpacked/lib' },
  { folder: '/a/app.asar/b/app.asar', rewritten: '/a/app.asar.unpacked/b/app.asar' },
  { folder: '/a/App.asar/b', rewritten: '/a/App.asar/b' },
  // Already the unpacked folder: a second rewrite would name one nobody gave.
  { folder: '/a/app.asar.unpacked/b', rewritten: '/a/app.asar.unpacked/b' },
  { folder: '/a/app.asar.unpacked', rewritten: '/a/app.asar.unpacked' },
  { folder: '/a/app.asar.unpacked/b/app.asar', rewritten: '/a/app.asar.unpacked/b/app.asar' },
  { folder: '/a/app.asar.unpackedx/b', rewritten: '/a/app.asar.unpacked.unpackedx/b' },
  { folder: '/opt/app/lib', rewritten: '/opt/app/lib' },
  { folder: '/res/app.asar', rewritten: '/res/app.asar.unpacked' },
  { folder: '/a/app.asa/b/app_asar', rewritten: '/a/app.asa/b/app_asar' },
  { folder: '/donn\u00e9es/app.asar/lib', rewritten: '/donn\u00e9es/app.asar.unpacked/lib' },
  { folder: '/lib\0/app.asar', rewritten: '/lib' },
]) {
  test(`the folder ${JSON.stringify(folder)} becomes ${JSON.stringify(rewritten)}`, async () => {
    const run = await runScenario(`
const fs = require('node:fs');
const path = require('node:path');
const folder = ${JSON.stringify(folder)};
const literal = korvane.StartListenToResult(250, folder, () => {}, () => {});
korvane.StopListenToResult();
fs.mkdirSync(HERE + ${JSON.stringify(rewritten)}, { recursive: true });
fs.copyFileSync(path.join(backend('ok'), 'libsarnwick.so'), path.join(HERE + ${JSON.stringify(rewritten)}, 'libsarnwick.so'));
const placed = korvane.StartListenToResult(250, HERE + folder, () => {}, () => {});
korvane.CallAsyncFunction('noop', '', '');
korvane.StopListenToResult();
console.log(JSON.stringify({ literal, placed }));
`);
    assert.equal(run.code, 0, run.stderr);
    const placed = run.dir + rewritten;
    assert.deepEqual(jsonLines(run), [{ literal: rewritten, placed }]);
    // The backend takes C strings: a folder with a NUL is used up to it, and
    // the log says so.
    const cut = (given) => {
      const bytes = Buffer.byteLength(given);
      const passed = Buffer.byteLength(given.split('\0')[0]);
      return passed === bytes ? [] : [`folder has a NUL byte: ${passed} of its ${bytes} bytes pass`];
    };
    assert.deepEqual(
      run.log,
      [
        ...cut(folder),
        'begin listen to dll at interval of 250 ms',
        `dir path: ${rewritten}`,
        'start',
        'addon stopped listen ',
        ...cut(run.dir + folder),
        'begin listen to dll at interval of 250 ms',
        `dir path: ${placed}`,
        `try load dll :${placed}/libsarnwick.so`,
        'Load DLL successful ',
        `notify folder path: ${placed}`,
        'start',
        'begin call func noop paramLen(0), callback()',
        'end call func noop',
        'start',
        `free ${placed}/libsarnwick.so`,
        'addon stopped listen ',
      ].map(inLog),
    );
    assert.equal(run.trace[1], `setDllDirectory ${placed}`);
  });
}

test('a folder longer than a log line is cut in the log only', async () => {
  const tail = `${'/d'.padEnd(200, 'd').repeat(8)}/app.asar/lib`;
  const run = await runScenario(`
const fs = require('node:fs');
const path = require('node:path');
const unpacked = HERE + ${JSON.stringify(tail.replace('app.asar', 'app.asar.unpacked'))};
fs.mkdirSync(unpacked, { recursive: true });
fs.copyFileSync(path.join(backend('ok'), 'libsarnwick.so'), path.join(unpacked, 'libsarnwick.so'));
const returned = korvane.StartListenToResult(250, HERE + ${JSON.stringify(tail)}, () => {}, () => {});
korvane.CallAsyncFunction('noop', '', '');
korvane.StopListenToResult();
console.log(JSON.stringify(returned));
`);
  assert.equal(run.code, 0, run.stderr);
  const folder = run.dir + tail.replace('app.asar', 'app.asar.unpacked');
  assert.ok(folder.length > 1500);
  assert.deepEqual(jsonLines(run), [folder]);
  assert.deepEqual(run.log.slice(1, 5), [
    cutForLog(`dir path: ${folder}`),
    cutForLog(`try load dll :${folder}/libsarnwick.so`),
    'Load DLL successful ',
    cutForLog(`notify folder path: ${folder}`),
  ]);
  assert.equal(run.log[1].length, 1022);
  assert.equal(run.trace[1], `setDllDirectory ${folder}`);
});

// The interval by ToInt32, as the interval line shows it.
for (const [value, interval] of [
  ["'250'", 250],
  ['undefined', 0],
  ['7.9', 7],
  ['-0.9', 0],
  ['2 ** 32 + 5', 5],
  ["'abc'", 0],
  ['null', 0],
  ['true', 1],
  ["' 0x10 '", 16],
  ['[42]', 42],
  ['{ valueOf: () => 12 }', 12],
]) {
  test(`an interval of ${value} is ${interval} ms`, async () => {
    const run = await runScenario(`
const returned = korvane.StartListenToResult(${value}, backend('ok'), () => {}, () => {});
console.log(JSON.stringify({ returned, stop: korvane.StopListenToResult() }));
`);
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(jsonLines(run), [{ returned: OK, stop: 'true' }]);
    assert.deepEqual(run.log, [
      `begin listen to dll at interval of ${interval} ms`,
      `dir path: ${OK}`,
      'start',
      'addon stopped listen ',
    ]);
  });
}

// While nothing is loaded every poll fails silently, pausing or not; the
// first call loads the backend and its result comes through.
for (const interval of [0, 20]) {
  test(`polls at ${interval} ms before the first call write nothing; then results flow`, async () => {
    const run = await runScenario(`
const fs = require('node:fs');
const path = require('node:path');
korvane.StartListenToResult(${interval}, backend('ok'), (text) => {
  console.log(JSON.stringify({ result: text, stop: korvane.StopListenToResult() }));
}, () => console.log(JSON.stringify('complete')));
setTimeout(() => {
  const before = fs.readFileSync(path.join(HERE, 'logs', 'addon.log'), 'latin1');
  console.log(JSON.stringify({ linesBefore: before.split('\\r\\n').length - 1 }));
  korvane.CallAsyncFunction('emit', 'first', 'cb');
}, 300);
`);
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(jsonLines(run), [{ linesBefore: 2 }, { result: 'first', stop: 'true' }, 'complete']);
    assertInterleaved(
      run.log,
      [
        `begin listen to dll at interval of ${interval} ms`,
        `dir path: ${OK}`,
        `try load dll :${LIB}`,
        'Load DLL successful ',
        `notify folder path: ${OK}`,
        'start',
        'begin call func emit paramLen(5), callback(cb)',
        'end call func emit',
        'start',
        `free ${LIB}`,
        'addon stopped listen ',
      ],
      ['get Result from dll(6): first', 'sent Result to js'],
      { after: 6 },
    );
  });
}

test('a listener started after a stop gets the results of the reloaded backend', async () => {
  const run = await runScenario(`
const seen = [];
const listen = (tag, next) => korvane.StartListenToResult(1, backend('ok'), (text) => {
  seen.push(tag + ':' + text);
  korvane.StopListenToResult();
}, next);
listen('one', () => {
  listen('two', () => console.log(JSON.stringify(seen)));
  korvane.CallAsyncFunction('emit', 'b', '');
});
korvane.CallAsyncFunction('emit', 'a', '');
`);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [['one:a', 'two:b']]);
  // The backend learns its folder and starts saving once per process; the
  // library opened again is the same instance, destroyed only at exit.
  assert.deepEqual(run.trace, [
    'load',
    `setDllDirectory ${OK}`,
    'startSavingExecuteResult_CharStr',
    'callAsyncFunction_CharStr emit|a|',
    'stopAsyncEngine_CharStr',
    'callAsyncFunction_CharStr emit|b|',
    'stopAsyncEngine_CharStr',
    'unload',
  ]);
  const second = run.log.lastIndexOf('begin listen to dll at interval of 1 ms');
  assert.deepEqual(run.log.slice(second, second + 5), [
    'begin listen to dll at interval of 1 ms',
    `dir path: ${OK}`,
    `try load dll :${LIB}`,
    'Load DLL successful ',
    'begin call func emit paramLen(1), callback()',
  ]);
});
