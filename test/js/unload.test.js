'use strict';
// A failed registration unloads the library while a slow poll runs, and
// everything goes on: the next call opens it again (the same instance: a
// close never unmaps it) and its result arrives. The close waits for the
// poll; the trace cannot show that, the native UnloadGuard tests do.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir } = require('./harness');
const { PRELUDE, libPath, lines, assertInOrder, pollsOpen, assertNoPollAcrossUnload, withoutPolls, story } = require('./listening');

// These variants fail one registration step, and the step returns only once
// a poll (200 ms each) is inside the library, so the unload that follows the
// failure meets a running poll.
const variants = [
  {
    name: 'setdir_zero_slow_poll',
    // setDllDirectory fails; the second load only starts the result saving.
    log: (F, P) => [
      'begin listen to dll at interval of 10 ms',
      `dir path: ${F}`,
      `try load dll :${P}`,
      'Load DLL successful ',
      `notify folder path: ${F}`,
      'start',
      `free ${P}`,
      `try load dll :${P}`,
      'Load DLL successful ',
      'start',
      'begin call func emit paramLen(5), callback()',
      'end call func emit',
      'start',
      `free ${P}`,
      'addon stopped listen ',
    ],
    trace: (F) => [
      'load',
      `setDllDirectory ${F}`,
      'poll in flight',
      'stopAsyncEngine_CharStr',
      'startSavingExecuteResult_CharStr',
      'poll in flight',
      'callAsyncFunction_CharStr emit|after|',
      'stopAsyncEngine_CharStr',
      'unload',
    ],
  },
  {
    name: 'startsave_zero_slow_poll',
    // The result saving fails; the second load registers nothing.
    log: (F, P) => [
      'begin listen to dll at interval of 10 ms',
      `dir path: ${F}`,
      `try load dll :${P}`,
      'Load DLL successful ',
      `notify folder path: ${F}`,
      'start',
      'start',
      `free ${P}`,
      `try load dll :${P}`,
      'Load DLL successful ',
      'begin call func emit paramLen(5), callback()',
      'end call func emit',
      'start',
      `free ${P}`,
      'addon stopped listen ',
    ],
    trace: (F) => [
      'load',
      `setDllDirectory ${F}`,
      'poll in flight',
      'startSavingExecuteResult_CharStr',
      'poll in flight',
      'stopAsyncEngine_CharStr',
      'callAsyncFunction_CharStr emit|after|',
      'stopAsyncEngine_CharStr',
      'unload',
    ],
  },
];

const REPEATS = 5;

// The first call's registration fails and unloads under a slow poll; the
// second opens the library again and its result stops the listener, whose
// last poll is slow too.
const SCENARIO = (variant) => `${PRELUDE}
korvane.StartListenToResult(10, backend('${variant}'), (r) => {
  out('result:' + r);
  out('stop:' + korvane.StopListenToResult());
}, () => out('complete'));
out('first call:' + korvane.CallAsyncFunction('emit', 'lost', ''));
out('second call:' + korvane.CallAsyncFunction('emit', 'after', ''));
`;

for (const variant of variants) {
  test(`a failed registration unloads under a running poll: ${variant.name}`, { concurrency: 4 }, async (t) => {
    // How many runs had a poll inside the library when the unload began.
    let overlapped = 0;
    let finished = 0;

    const runOnce = (i) =>
      t.test(`run ${i}`, async () => {
        const run = await runScenario(SCENARIO(variant.name), {
          env: { KORVANE_FAKE_TRACE_POLLS: '1' },
          timeoutMs: 15000,
        });
        assert.equal(run.timedOut, false, story(run));
        assert.equal(run.signal, null, story(run));
        assert.equal(run.code, 0, story(run));
        assert.equal(run.stderr, '', story(run));
        assert.deepEqual(
          lines(run),
          ['first call:undefined', 'second call:undefined', 'result:after', 'stop:true', 'complete'],
          story(run),
        );

        const F = backendDir(variant.name);
        const P = libPath(variant.name);
        // The listener's two lines stand wherever its poll returned, after
        // the call that queued the result and before the stop.
        const listenerLines = ['get Result from dll(6): after', 'sent Result to js'];
        assert.deepEqual(
          run.log.filter((line) => !listenerLines.includes(line)),
          variant.log(F, P),
          story(run),
        );
        assertInOrder(
          run.log,
          ['begin call func emit paramLen(5), callback()', ...listenerLines, 'addon stopped listen '],
          'log',
        );
        assert.deepEqual(withoutPolls(run.trace), variant.trace(F), story(run));

        assertNoPollAcrossUnload(run.trace);
        const marks = pollsOpen(run.trace).filter(({ line }) => line === 'stopAsyncEngine_CharStr');
        assert.equal(marks.length, 2, story(run));
        if (marks[0].open > 0) overlapped += 1;
        // The stop waits for the listener, so its last poll is over.
        assert.equal(marks[1].open, 0, story(run));
        finished += 1;
      });

    await Promise.all(Array.from({ length: REPEATS }, (_, i) => runOnce(i + 1)));
    assert.equal(finished, REPEATS, 'a run failed');
    t.diagnostic(`${overlapped} of ${REPEATS} runs unloaded while a poll was inside the library`);
    assert.ok(overlapped >= 1, 'no run exercised an unload under a poll');
  });
}
