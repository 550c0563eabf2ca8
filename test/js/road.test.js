'use strict';
// One request from start to stop, as an application packaged in app.asar
// makes it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScenario, jsonLines, assertInterleaved } = require('./harness');

test('the road of one request', async () => {
  const run = await runScenario(`
const fs = require('node:fs');
const path = require('node:path');
const unpacked = path.join(HERE, 'resources', 'app.asar.unpacked', 'native');
fs.mkdirSync(unpacked, { recursive: true });
fs.copyFileSync(path.join(backend('ok'), 'libsarnwick.so'), path.join(unpacked, 'libsarnwick.so'));

const events = [];
const record = (event) => events.push(event);
const returned = korvane.StartListenToResult(5, path.join(HERE, 'resources', 'app.asar', 'native'), function (...args) {
  record({ result: args, global: this === globalThis });
  setImmediate(() => record({ stop: korvane.StopListenToResult() }));
}, function (...args) {
  record({ complete: args, global: this === globalThis });
  process.on('exit', (code) => console.log(JSON.stringify({ events, code })));
});
record({ start: returned });
// Some polls fail before the library is there.
setTimeout(() => record({ call: typeof korvane.CallAsyncFunction('emit', 'hello', 'cb1') }), 50);
`);
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.timedOut, false);
  assert.equal(run.stderr, '');
  const folder = path.join(run.dir, 'resources', 'app.asar.unpacked', 'native');
  const lib = path.join(folder, 'libsarnwick.so');
  assert.deepEqual(jsonLines(run), [
    {
      events: [
        { start: folder },
        { call: 'undefined' },
        { result: ['hello'], global: true },
        { stop: 'true' },
        { complete: [], global: true },
      ],
      code: 0,
    },
  ]);
  // The listener's two lines follow the call into the backend and precede
  // the stop; against the caller's "end call func" their order is free.
  assertInterleaved(
    run.log,
    [
      'begin listen to dll at interval of 5 ms',
      `dir path: ${folder}`,
      `try load dll :${lib}`,
      'Load DLL successful ',
      `notify folder path: ${folder}`,
      'start',
      'begin call func emit paramLen(5), callback(cb1)',
      'end call func emit',
      'start',
      `free ${lib}`,
      'addon stopped listen ',
    ],
    ['get Result from dll(6): hello', 'sent Result to js'],
    { after: 6, before: 8 },
  );
  assert.deepEqual(run.trace, [
    'load',
    `setDllDirectory ${folder}`,
    'startSavingExecuteResult_CharStr',
    'callAsyncFunction_CharStr emit|hello|cb1',
    'stopAsyncEngine_CharStr',
    'unload',
  ]);
});
