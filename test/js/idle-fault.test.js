'use strict';
// A listener whose library failed to load reports the failure once and then
// idles as any listener does: the report, whose texts are as long as the
// folder, is made once per cause, not copied at every poll.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./harness');
const { PRELUDE, lines, printed, story } = require('./listening');
const { slow } = require('./stress-common');

// The process's CPU time over one second of idle listening, polling every
// 1 ms, after the load of `folder`'s library has failed and the listener
// has told so.
const IDLE = (folder) => `${PRELUDE}
const listener = korvane.listen(${folder}, { intervalMs: 1 });
listener.on('error', (error) => {
  out('error:' + error.code);
  const before = process.cpuUsage();
  setTimeout(() => {
    const used = process.cpuUsage(before);
    out('cpu ms:' + Math.round((used.user + used.system) / 1000));
    listener.stop().then(() => out('stopped'));
  }, 1000);
});
try {
  korvane.call('noop', '', '');
} catch (error) {
  out('call:' + error.code);
}
`;

test('a listener on a long folder whose library failed to load idles as one on a short folder', async (t) => {
  // 8 MiB: each copy of the report was 16 MiB, more than a poll's 1 ms.
  const [long, short] = await Promise.all([
    runScenario(IDLE(`'/nowhere/' + 'x'.repeat(8 * 1048576)`), { timeoutMs: 30000 * slow }),
    runScenario(IDLE(`'/nowhere/x'`), { timeoutMs: 30000 * slow }),
  ]);
  for (const run of [long, short]) {
    assert.equal(run.code, 0, story(run));
    assert.equal(run.signal, null, story(run));
    assert.deepEqual(
      lines(run).filter((line) => !line.startsWith('cpu ms:')),
      ['call:ERR_KORVANE_LOAD', 'error:ERR_KORVANE_NOT_LOADED', 'stopped'],
      story(run),
    );
  }
  const longMs = Number(printed(long, 'cpu ms'));
  const shortMs = Number(printed(short, 'cpu ms'));
  t.diagnostic(`idle CPU over 1 s: ${longMs} ms with the long folder, ${shortMs} ms with the short one`);
  // Copied at every poll, the long folder's second took most of a core.
  assert.ok(longMs <= 2 * shortMs + 150, `idle CPU: ${longMs} ms with the long folder, ${shortMs} ms with the short one`);
});
