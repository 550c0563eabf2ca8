'use strict';
// Stops on each host with the Node-API build: StopListenToResult blocking
// and with a callback, listener.stop(), and leaving a for await loop, which
// waits for the stop before the code after the loop runs.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('../js/harness');
const { PRELUDE, libPath, lines, story } = require('../js/listening');
const { hosts, everyRun } = require('./hosts');

const STOP_TAIL = ['start', `free ${libPath('ok')}`, 'addon stopped listen '];

// `stopped()` says whether the log has the stop's last line yet.
const SETUP = `${PRELUDE}
const logFile = require('node:path').join(HERE, 'logs', 'addon.log');
const stopped = () => require('node:fs').readFileSync(logFile, 'latin1').includes('\\taddon stopped listen \\r\\n');
let completed = false;
const start = (onResult) => korvane.StartListenToResult(10, backend('ok'), (r) => { out('result:' + r); if (onResult) onResult(r); },
  () => { completed = true; out('complete'); });
`;

const ROWS = [
  {
    name: 'StopListenToResult() after a result blocks until the listener has ended',
    source: `start(() => setTimeout(() => { out('stop:' + korvane.StopListenToResult() + ' ' + stopped()); }, 20));
korvane.CallAsyncFunction('emit', 'one', '');`,
    stdout: ['result:one', 'stop:true true', 'complete'],
  },
  {
    name: 'StopListenToResult() inside the result callback',
    source: `start(() => { out('stop:' + korvane.StopListenToResult()); out('callback returned'); });
korvane.CallAsyncFunction('emit', 'one', '');`,
    stdout: ['result:one', 'stop:true', 'callback returned', 'complete'],
  },
  {
    name: 'StopListenToResult(onStopped) returns at once; onStopped comes after the completion',
    source: `start(() => {
  out('stop:' + korvane.StopListenToResult(() => out('stopped:' + completed + ' ' + stopped())));
});
korvane.CallAsyncFunction('emit', 'one', '');`,
    stdout: ['result:one', 'stop:true', 'complete', 'stopped:true true'],
  },
  {
    name: 'a second StopListenToResult(onStopped) joins the first: both callbacks, in order, one engine stop',
    source: `start(() => {
  korvane.StopListenToResult(() => out('first'));
  korvane.StopListenToResult(() => out('second'));
});
korvane.CallAsyncFunction('emit', 'one', '');`,
    stdout: ['result:one', 'complete', 'first', 'second'],
  },
  {
    name: "listener.stop() resolves after 'end', every result sent before it delivered",
    source: `const listener = korvane.listen(backend('ok'));
let seen = 0;
listener.on('result', (r) => { if (++seen === 3) listener.stop().then(() => out('resolved:' + stopped())); });
listener.on('end', () => out('end:' + seen));
korvane.call('emit_n', '3', '');`,
    stdout: ['end:3', 'resolved:true'],
  },
  {
    name: 'a break out of for await: the loop waits for the stop',
    source: `const listener = korvane.listen(backend('ok'));
(async () => {
  for await (const text of listener) { out('result:' + text); break; }
  out('after the loop:' + stopped());
})();
korvane.call('emit', 'one', '');`,
    stdout: ['result:one', 'after the loop:true'],
  },
  {
    name: 'a throw out of for await: the loop waits for the stop, the error reaches the catch',
    source: `const listener = korvane.listen(backend('ok'));
(async () => {
  try {
    for await (const text of listener) { out('result:' + text); throw new Error('out of the loop'); }
  } catch (error) {
    out('caught:' + error.message + ' ' + stopped());
  }
})();
korvane.call('emit', 'one', '');`,
    stdout: ['result:one', 'caught:out of the loop true'],
  },
];

for (const host of hosts()) {
  describe(host.label, { concurrency: 4 }, () => {
    for (const row of ROWS) {
      test(row.name, () =>
        everyRun(async () => {
          const run = await runScenario(SETUP + row.source, { host, timeoutMs: 15000 });
          assert.deepEqual([run.code, run.signal, run.stderr], [0, null, ''], story(run));
          assert.deepEqual(lines(run), row.stdout, story(run));
          // One engine stop and one close, the stop's lines last.
          assert.deepEqual(run.log.slice(-3), STOP_TAIL, story(run));
          assert.equal(run.trace.filter((line) => line === 'stopAsyncEngine_CharStr').length, 1, story(run));
          assert.equal(run.log.filter((line) => line.startsWith('free ')).length, 1, story(run));
        }));
    }
  });
}
