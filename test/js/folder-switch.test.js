'use strict';
// A start that names a folder: the calls after it reach that folder's
// library, or report its load failure. Another library that is open is
// ended first, as a stop ends it; the same library, however its path is
// spelt, is left as it is.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./harness');
const { PRELUDE, lines, story } = require('./listening');

// Two copies of the fake make two libraries; `A-link` is a symbolic link to
// folder A. `start(name)` listens on HERE/<name> with the raw function or the
// surface and prints each result; `info()` asks the library that a call
// reaches for its folder and counts; `end()` stops and prints 'end'.
const setup = (surface) => `${PRELUDE}
const fs = require('node:fs');
const path = require('node:path');
for (const name of ['A', 'B', 'C']) fs.mkdirSync(path.join(HERE, name));
for (const name of ['A', 'B']) fs.copyFileSync(path.join(backend('ok'), 'libsarnwick.so'), path.join(HERE, name, 'libsarnwick.so'));
fs.symlinkSync(path.join(HERE, 'A'), path.join(HERE, 'A-link'));
const folder = (name) => path.join(HERE, name);
let listener = null;
// The steps of a row, each a list of folders to start on, then one call; the
// next step comes with the call's result, or at once when no result can come.
let steps = [];
const onResult = (text) => {
  const info = JSON.parse(text);
  out('result:' + path.basename(info.folder) + ' setDllDirectory=' + info.setDllDirectory + ' stop=' + info.stop);
  next();
};
const start = (name) => {
  ${
    surface
      ? `listener = korvane.listen(folder(name), { intervalMs: 5 }); listener.on('result', onResult);`
      : `korvane.StartListenToResult(5, folder(name), onResult, () => {});`
  }
};
const info = () => {
  try {
    out('call:' + ${surface ? `korvane.call('info', '', '')` : `korvane.CallAsyncFunction('info', '', '')`});
  } catch (error) {
    out('call:' + error.code + ' ' + path.relative(HERE, error.library));
  }
};
const end = () => { ${surface ? 'listener.stop().then(() => out("end"));' : 'korvane.StopListenToResult(); out("end");'} };
let next = () => {
  const step = steps.shift();
  if (step === undefined) return end();
  for (const name of step.start) start(name);
  info();
  // No library there: no result comes; a little while for a wrong one.
  if (step.noResult) setTimeout(next, 100);
};
const run = (...list) => { steps = list; next(); };
`;

// What a call prints that reached the backend: the raw function returns
// nothing, call() the backend's status.
const CALLED = { raw: 'call:undefined', surface: 'call:0' };

// Each row: what the scenario does, what it prints, and which libraries'
// "free" lines the log holds, in order.
const rows = [
  {
    name: 'another folder, after a call',
    source: `run({ start: ['A'] }, { start: ['B'] });`,
    stdout: [CALLED, 'result:A setDllDirectory=1 stop=0', CALLED, 'result:B setDllDirectory=1 stop=0', 'end'],
    freed: ['A', 'B'],
  },
  {
    name: 'another folder, before any call',
    source: `run({ start: ['A', 'B'] });`,
    stdout: [CALLED, 'result:B setDllDirectory=1 stop=0', 'end'],
    freed: ['B'],
  },
  {
    name: 'the same folder again',
    source: `run({ start: ['A'] }, { start: ['A'] });`,
    stdout: [CALLED, 'result:A setDllDirectory=1 stop=0', CALLED, 'result:A setDllDirectory=1 stop=0', 'end'],
    freed: ['A'],
  },
  {
    name: 'the same folder through a symbolic link',
    source: `run({ start: ['A'] }, { start: ['A-link'] });`,
    stdout: [CALLED, 'result:A setDllDirectory=1 stop=0', CALLED, 'result:A setDllDirectory=1 stop=0', 'end'],
    freed: ['A'],
  },
  {
    name: 'a folder without a library, after a call',
    source: `run({ start: ['A'] }, { start: ['C'], noResult: true });`,
    stdout: [CALLED, 'result:A setDllDirectory=1 stop=0', { raw: 'call:undefined', surface: 'call:ERR_KORVANE_LOAD C/libsarnwick.so' }, 'end'],
    freed: ['A'],
  },
  {
    name: 'back to the first folder after another',
    source: `run({ start: ['A'] }, { start: ['B'] }, { start: ['A'] });`,
    // Opened again, A is the instance it was: registered once, stopped once.
    stdout: [CALLED, 'result:A setDllDirectory=1 stop=0', CALLED, 'result:B setDllDirectory=1 stop=0', CALLED, 'result:A setDllDirectory=1 stop=1', 'end'],
    freed: ['A', 'B', 'A'],
  },
];

for (const surface of [false, true]) {
  describe(`a start that names a folder (${surface ? 'listen()' : 'StartListenToResult'})`, { concurrency: 3 }, () => {
    for (const row of rows) {
      test(row.name, async () => {
        const run = await runScenario(setup(surface) + row.source, { timeoutMs: 15000 });
        assert.equal(run.code, 0, story(run));
        assert.equal(run.signal, null, story(run));
        const expected = row.stdout.map((line) => (typeof line === 'string' ? line : line[surface ? 'surface' : 'raw']));
        assert.deepEqual(lines(run), expected, story(run));
        const freed = run.log.filter((line) => line.startsWith('free ')).map((line) => line.match(/\/([^/]+)\/libsarnwick\.so$/)[1]);
        assert.deepEqual(freed, row.freed, story(run));
        // Each library is told its own folder, never another's.
        for (const line of run.log.filter((l) => l.startsWith('notify folder path: '))) {
          assert.ok(['A', 'B'].some((name) => line === `notify folder path: ${run.dir}/${name}`), story(run));
        }
      });
    }
  });
}

test('the start that replaces a listener on another folder has ended the open library when it returns', async () => {
  const run = await runScenario(
    `${setup(false)}
next = () => {
  start('B');
  const log = fs.readFileSync(path.join(HERE, 'logs', 'addon.log'), 'utf8');
  out('freed:' + log.includes('free ' + path.join(folder('A'), 'libsarnwick.so')));
  end();
};
start('A'); info();
`,
    { timeoutMs: 15000 },
  );
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(lines(run), [CALLED.raw, 'result:A setDllDirectory=1 stop=0', 'freed:true', 'end'], story(run));
});
