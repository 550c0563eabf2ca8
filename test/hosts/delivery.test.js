'use strict';
// Delivery on each host with the Node-API build: every result in order,
// none lost, through the raw callback and through listen()'s for await, and
// the bound on results JavaScript has not taken (1,024 results or 32 MiB)
// behind a busy JavaScript thread.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('../js/harness');
const { PRELUDE, busyUntilFull, lines, story } = require('../js/listening');
const { slow } = require('../js/stress-common');
const { hosts, everyRun } = require('./hosts');

const MIB = 1048576;

// held: what the listener sends while the JavaScript thread takes nothing.
const BOUND_ROWS = [
  { name: '3,000 short results: 1,024 held', call: ['emit_n', '3000'], total: 3000, held: 1024, size: null },
  { name: '100 results of 1 MiB: 32 held', call: ['emit_lazy_size', `100 ${MIB}`], total: 100, held: 32, size: MIB },
];

const bounded = (row) => `${PRELUDE}
const fs = require('node:fs');
${busyUntilFull(slow)}
let received = 0;
let wrong = 0;
korvane.StartListenToResult(1, backend('ok'), (text) => {
  const ok = ${row.size === null} ? text === 'r' + received : text.length === ${row.size} && text.startsWith(received + ':');
  if (!ok) wrong += 1;
  received += 1;
  if (received === ${row.total}) {
    out('received:' + received);
    out('wrong:' + wrong);
    out('stop:' + korvane.StopListenToResult());
  }
}, () => out('complete'));
korvane.CallAsyncFunction(${JSON.stringify(row.call[0])}, ${JSON.stringify(row.call[1])}, '');
out('held:' + busyUntilFull());
`;

// 5,000 results as a for await loop reads them.
const LOOP = `${PRELUDE}
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
(async () => {
  let received = 0;
  let wrong = 0;
  for await (const text of listener) {
    if (text !== 'r' + received) wrong += 1;
    if (++received === 5000) break;
  }
  out('received:' + received);
  out('wrong:' + wrong);
})();
korvane.call('emit_n', '5000', '');
`;

for (const host of hosts()) {
  describe(host.label, { concurrency: 2 }, () => {
    for (const row of BOUND_ROWS) {
      test(`behind a busy JavaScript thread, ${row.name}, then every result in order`, () =>
        everyRun(async () => {
          const run = await runScenario(bounded(row), { host, timeoutMs: 40000 * slow });
          assert.deepEqual([run.code, run.signal, run.stderr], [0, null, ''], story(run));
          assert.deepEqual(lines(run), [`held:${row.held}`, `received:${row.total}`, 'wrong:0', 'stop:true', 'complete'], story(run));
          assert.equal(run.log.filter((line) => line === 'sent Result to js').length, row.total, story(run));
          assert.deepEqual(run.log.slice(-2), [`free ${require('../js/listening').libPath('ok')}`, 'addon stopped listen '], story(run));
        }));
    }

    test('5,000 results through for await: in order, none lost, and the break stops the listener', () =>
      everyRun(async () => {
        const run = await runScenario(LOOP, { host, timeoutMs: 40000 * slow });
        assert.deepEqual([run.code, run.signal, run.stderr], [0, null, ''], story(run));
        assert.deepEqual(lines(run), ['received:5000', 'wrong:0'], story(run));
        // The break stopped the listener, which closed the library.
        assert.equal(run.log.at(-1), 'addon stopped listen ', story(run));
      }));
  });
}
