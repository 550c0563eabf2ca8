'use strict';
// Backends that fail in every way the caller knows of, seen from JS: the
// process carries on, JS sees undefined, and the log tells what happened.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir } = require('./harness');
const { PRELUDE, libPath, lines, assertInOrder, story } = require('./listening');

const missing = (name) => `Dlsym Error: ${libPath(name)}: undefined symbol: `;

// The listener's own lines interleave with the JavaScript thread's; they are
// checked apart.
const isListenerLine = (line) =>
  line.startsWith('get Result from dll(') || line === 'sent Result to js' || line.includes('getAsyncExecuteResult_CharStr');

const LOADED = (F, P) => [`try load dll :${P}`, 'Load DLL successful ', `notify folder path: ${F}`];
const CALLED = ['begin call func emit paramLen(1), callback()', 'end call func emit'];
const STOP_OPEN = (P) => ['start', `free ${P}`, 'addon stopped listen '];
const STOP_CLOSED = ['start', 'addon stopped listen '];
const RESULT = ['get Result from dll(2): x', 'sent Result to js'];

// Each row: the folder (a JS expression; default the variant's folder), what
// the JavaScript thread logs after "dir path", the listener's lines, the
// trace, and the printed story. The scenario calls emit "x" once (after
// `before`), then stops 200 ms later.
const rows = [
  {
    name: 'library file missing',
    folder: `(() => { const d = require('node:path').join(HERE, 'empty'); require('node:fs').mkdirSync(d); return d; })()`,
    dir: (HERE) => `${HERE}/empty`,
    log: (F, P) => [
      `try load dll :${P}`,
      `Load failed ${P}: cannot open shared object file: No such file or directory`,
      'start',
      ...STOP_CLOSED,
    ],
    trace: () => [],
  },
  {
    name: 'a file that is not a shared object',
    folder: `(() => {
  const d = require('node:path').join(HERE, 'junk');
  require('node:fs').mkdirSync(d);
  require('node:fs').writeFileSync(require('node:path').join(d, 'libsarnwick.so'), 'not a library\\n'.repeat(300));
  return d;
})()`,
    dir: (HERE) => `${HERE}/junk`,
    log: (F, P) => [`try load dll :${P}`, `Load failed ${P}: invalid ELF header`, 'start', ...STOP_CLOSED],
    trace: () => [],
  },
  {
    name: 'setDllDirectory missing',
    variant: 'no_setdir',
    log: (F, P) => [
      ...LOADED(F, P),
      `${missing('no_setdir')}setDllDirectory`,
      "can't find function setDllDirectory",
      'start',
      `free ${P}`,
      ...STOP_CLOSED,
    ],
    trace: () => ['load', 'stopAsyncEngine_CharStr', 'unload'],
  },
  {
    name: 'startSavingExecuteResult_CharStr missing',
    variant: 'no_startsave',
    log: (F, P) => [
      ...LOADED(F, P),
      'start',
      `${missing('no_startsave')}startSavingExecuteResult_CharStr`,
      "can't find function startSavingExecuteResult_CharStr",
      'start',
      `free ${P}`,
      ...STOP_CLOSED,
    ],
    trace: (F) => ['load', `setDllDirectory ${F}`, 'stopAsyncEngine_CharStr', 'unload'],
  },
  {
    name: 'callAsyncFunction_CharStr missing',
    variant: 'no_call',
    log: (F, P) => [
      ...LOADED(F, P),
      'start',
      CALLED[0],
      `${missing('no_call')}callAsyncFunction_CharStr`,
      "can't find function callAsyncFunction_CharStr",
      CALLED[1],
      ...STOP_OPEN(P),
    ],
    trace: (F) => ['load', `setDllDirectory ${F}`, 'startSavingExecuteResult_CharStr', 'stopAsyncEngine_CharStr', 'unload'],
  },
  {
    name: 'stopAsyncEngine_CharStr missing',
    variant: 'no_stop',
    log: (F, P) => [
      ...LOADED(F, P),
      'start',
      ...CALLED,
      'start',
      `${missing('no_stop')}stopAsyncEngine_CharStr`,
      "can't find function stopAsyncEngine_CharStr",
      `free ${P}`,
      'addon stopped listen ',
    ],
    listener: RESULT,
    trace: (F) => ['load', `setDllDirectory ${F}`, 'startSavingExecuteResult_CharStr', 'callAsyncFunction_CharStr emit|x|', 'unload'],
    stdout: ['call:undefined', 'result:x', 'stop:true', 'complete'],
  },
  {
    // Every poll finds the export missing, and says so.
    name: 'getAsyncExecuteResult_CharStr missing',
    variant: 'no_poll',
    log: (F, P) => [...LOADED(F, P), 'start', ...CALLED, ...STOP_OPEN(P)],
    listenerRepeats: [`${missing('no_poll')}getAsyncExecuteResult_CharStr`, "can't find function getAsyncExecuteResult_CharStr"],
    trace: (F) => ['load', `setDllDirectory ${F}`, 'startSavingExecuteResult_CharStr', 'callAsyncFunction_CharStr emit|x|', 'stopAsyncEngine_CharStr', 'unload'],
  },
  {
    name: 'setDllDirectory throws',
    variant: 'setdir_throw',
    log: (F, P) => [...LOADED(F, P), 'Exception happend, setDllDirectory', 'start', `free ${P}`, ...STOP_CLOSED],
    trace: (F) => ['load', `setDllDirectory ${F}`, 'stopAsyncEngine_CharStr', 'unload'],
  },
  {
    name: 'startSavingExecuteResult_CharStr throws a non-standard type',
    variant: 'startsave_throw',
    log: (F, P) => [
      ...LOADED(F, P),
      'start',
      'Exception happend, startSavingExecuteResult_CharStr',
      'start',
      `free ${P}`,
      ...STOP_CLOSED,
    ],
    trace: (F) => ['load', `setDllDirectory ${F}`, 'startSavingExecuteResult_CharStr', 'stopAsyncEngine_CharStr', 'unload'],
  },
  {
    name: 'stopAsyncEngine_CharStr throws',
    variant: 'stop_throw',
    log: (F, P) => [
      ...LOADED(F, P),
      'start',
      ...CALLED,
      'start',
      'Exception happend, stopAsyncEngine_CharStr',
      `free ${P}`,
      'addon stopped listen ',
    ],
    listener: RESULT,
    trace: (F) => [
      'load',
      `setDllDirectory ${F}`,
      'startSavingExecuteResult_CharStr',
      'callAsyncFunction_CharStr emit|x|',
      'stopAsyncEngine_CharStr',
      'unload',
    ],
    stdout: ['call:undefined', 'result:x', 'stop:true', 'complete'],
  },
  ...['setdir_zero', 'setdir_other'].map((variant) => ({
    name: `setDllDirectory answers ${variant === 'setdir_zero' ? '0' : '1'}`,
    variant,
    log: (F, P) => [...LOADED(F, P), 'start', `free ${P}`, ...STOP_CLOSED],
    trace: (F) => ['load', `setDllDirectory ${F}`, 'stopAsyncEngine_CharStr', 'unload'],
  })),
  {
    name: 'startSavingExecuteResult_CharStr answers 0',
    variant: 'startsave_zero',
    log: (F, P) => [...LOADED(F, P), 'start', 'start', `free ${P}`, ...STOP_CLOSED],
    trace: (F) => ['load', `setDllDirectory ${F}`, 'startSavingExecuteResult_CharStr', 'stopAsyncEngine_CharStr', 'unload'],
  },
  {
    // The listener survives polls that throw and gets the result after them.
    name: 'three polls throw',
    variant: 'ok',
    before: `out('call:' + String(korvane.CallAsyncFunction('poll_throw', '3', '')));`,
    log: (F, P) => [
      ...LOADED(F, P),
      'start',
      'begin call func poll_throw paramLen(1), callback()',
      'end call func poll_throw',
      ...CALLED,
      ...STOP_OPEN(P),
    ],
    listener: [...Array(3).fill('Exception happend, getAsyncExecuteResult_CharStr'), ...RESULT],
    trace: (F) => [
      'load',
      `setDllDirectory ${F}`,
      'startSavingExecuteResult_CharStr',
      'callAsyncFunction_CharStr poll_throw|3|',
      'callAsyncFunction_CharStr emit|x|',
      'stopAsyncEngine_CharStr',
      'unload',
    ],
    stdout: ['call:undefined', 'call:undefined', 'result:x', 'stop:true', 'complete'],
  },
];

function matchLines(actual, expected, what) {
  assert.equal(actual.length, expected.length, `${what}:\n${actual.join('\n')}`);
  expected.forEach((want, i) => {
    if (want instanceof RegExp) assert.match(actual[i], want, `${what} line ${i}`);
    else assert.equal(actual[i], want, `${what} line ${i}:\n${actual.join('\n')}`);
  });
}

test('backend faults seen from JS', { concurrency: 4 }, async (t) => {
  await Promise.all(
    rows.map((row) =>
      t.test(row.name, async () => {
        const folder = row.folder || `backend('${row.variant}')`;
        const run = await runScenario(
          `${PRELUDE}
korvane.StartListenToResult(10, ${folder}, (r) => out('result:' + r), () => out('complete'));
${row.before || ''}
setTimeout(() => {
  out('call:' + String(korvane.CallAsyncFunction('emit', 'x', '')));
  setTimeout(() => out('stop:' + korvane.StopListenToResult()), 200);
}, ${row.before ? 100 : 0});
`,
          { timeoutMs: 15000 },
        );
        assert.equal(run.timedOut, false, story(run));
        assert.equal(run.signal, null, story(run));
        assert.equal(run.code, 0, story(run));
        assert.equal(run.stderr, '', story(run));
        assert.deepEqual(lines(run), row.stdout || ['call:undefined', 'stop:true', 'complete'], story(run));

        const F = row.dir ? row.dir(run.dir) : backendDir(row.variant);
        const P = `${F}/libsarnwick.so`;
        matchLines(
          run.log.filter((line) => !isListenerLine(line)),
          ['begin listen to dll at interval of 10 ms', `dir path: ${F}`, ...row.log(F, P)],
          'log',
        );
        const listener = run.log.filter(isListenerLine);
        if (row.listenerRepeats) {
          const pair = row.listenerRepeats;
          assert.ok(listener.length >= pair.length && listener.length % pair.length === 0, story(run));
          listener.forEach((line, i) => assert.equal(line, pair[i % pair.length]));
        } else {
          assert.deepEqual(listener, row.listener || [], story(run));
        }
        if (row.listener && row.listener.includes('sent Result to js')) {
          assertInOrder(run.log, ['begin call func emit paramLen(1), callback()', ...RESULT, 'addon stopped listen '], 'log');
        }
        assert.deepEqual(run.trace, row.trace(F), story(run));
      }),
    ),
  );
});
