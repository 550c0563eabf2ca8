'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./harness');

test('a result reaches the callback and the log', async () => {
  const run = await runScenario(`
korvane.StartListenToResult(5, backend('ok'), (r) => console.log('result:' + r), () => console.log('complete'));
korvane.CallAsyncFunction('emit', 'hello', 'cb');
setTimeout(() => console.log('stop:' + korvane.StopListenToResult()), 200);
`);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(run.stdout.trim().split('\n'), ['result:hello', 'stop:true', 'complete']);
  assert.ok(run.log.includes('get Result from dll(6): hello'));
  assert.deepEqual(run.trace.slice(0, 3), ['load', `setDllDirectory ${require('./harness').backendDir('ok')}`, 'startSavingExecuteResult_CharStr']);
});
