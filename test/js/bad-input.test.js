'use strict';
// The raw functions under re-entrancy and bad input: a conversion that runs
// the application's code (even a stop or a start) runs before anything of
// ours is locked or started; a conversion that fails starts or calls
// nothing and leaves its exception to the caller; a text with a NUL passes
// up to it and the log says so. Each row's child must end by itself.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir } = require('./harness');
const { PRELUDE, lines, story } = require('./listening');

const OK = backendDir('ok');

// `attempt(fn)` prints what fn returned or threw; `calls()` the backend's
// calls so far, from its trace.
const TOOLS = `${PRELUDE}
const attempt = (label, fn) => {
  try {
    out(label + ':' + fn());
  } catch (error) {
    out(label + ' threw:' + error.constructor.name);
  }
};
const calls = () => require('node:fs').readFileSync(process.env.KORVANE_FAKE_TRACE, 'utf8')
  .split('\\n').filter((line) => line.startsWith('callAsyncFunction_CharStr ')).map((line) => line.slice(26));
const results = [];
const listen = () => korvane.StartListenToResult(1, backend('ok'), (text) => results.push(text), () => out('complete'));
`;

const rows = [
  {
    name: 'a stop with a callback, then a call whose name, converted, makes a blocking stop',
    source: `listen(); korvane.CallAsyncFunction('noop', '', '');
korvane.StopListenToResult(() => out('stopped'));
attempt('call', () => korvane.CallAsyncFunction({ toString() { out('inner stop:' + korvane.StopListenToResult()); return 'emit'; } }, 'x', ''));
out('calls:' + calls().join(','));`,
    stdout: ['inner stop:true', 'call:undefined', 'calls:noop||,emit|x|', 'complete', 'stopped'],
  },
  {
    name: 'a stop with a callback, then a call whose parameter, converted, starts a listener',
    source: `listen(); korvane.CallAsyncFunction('noop', '', '');
korvane.StopListenToResult(() => out('stopped'));
attempt('call', () => korvane.CallAsyncFunction('emit', { toString() { listen(); return 'y'; } }, ''));
setTimeout(() => { out('results:' + results.join(',')); out('stop:' + korvane.StopListenToResult()); }, 200);`,
    stdout: ['call:undefined', 'complete', 'stopped', 'results:y', 'stop:true', 'complete'],
  },
  {
    name: 'a start with a Symbol for the folder',
    source: `attempt('start', () => korvane.StartListenToResult(1, Symbol('folder'), () => {}, () => out('complete')));`,
    stdout: ['start threw:TypeError'],
    log: ['folder conversion failed', 'not listening'],
  },
  {
    // The listener that runs goes on, on its own folder.
    name: 'a start whose folder throws in toString, with a listener running',
    source: `listen();
attempt('start', () => korvane.StartListenToResult(1, { toString() { throw new Error('no folder'); } }, () => {}, () => out('other complete')));
korvane.CallAsyncFunction('emit', 'still', '');
setTimeout(() => { out('results:' + results.join(',')); out('stop:' + korvane.StopListenToResult()); }, 200);`,
    stdout: ['start threw:Error', 'results:still', 'stop:true', 'complete'],
    log: ['folder conversion failed', 'not listening'],
  },
  {
    name: 'a call with a Symbol for the name',
    source: `listen();
attempt('call', () => korvane.CallAsyncFunction(Symbol('name'), 'p', 'cb'));
out('calls:' + calls().length); out('stop:' + korvane.StopListenToResult());`,
    stdout: ['call threw:TypeError', 'calls:0', 'stop:true', 'complete'],
    log: ['function name conversion failed'],
  },
  {
    name: 'a call whose parameter throws in toString',
    source: `listen();
attempt('call', () => korvane.CallAsyncFunction('emit', { toString() { throw new Error('no text'); } }, 'cb'));
out('calls:' + calls().length); out('stop:' + korvane.StopListenToResult());`,
    stdout: ['call threw:Error', 'calls:0', 'stop:true', 'complete'],
    log: ['parameter conversion failed'],
  },
  {
    name: 'a call whose name has a NUL byte',
    source: `listen();
attempt('call', () => korvane.CallAsyncFunction('emit\\0more', 'p', ''));
out('calls:' + calls().join(',')); out('stop:' + korvane.StopListenToResult());`,
    stdout: ['call:undefined', 'calls:emit|p|', 'stop:true', 'complete'],
    log: ['function name has a NUL byte: 4 of its 9 bytes pass', 'begin call func emit paramLen(1), callback()'],
  },
];

for (const row of rows) {
  test(row.name, async () => {
    const run = await runScenario(TOOLS + row.source, { timeoutMs: 15000 });
    assert.equal(run.timedOut, false, story(run));
    assert.equal(run.code, 0, story(run));
    assert.equal(run.signal, null, story(run));
    assert.deepEqual(lines(run), row.stdout, story(run));
    for (const line of row.log || []) assert.ok(run.log.includes(line), `${line}\n${story(run)}`);
    // Nothing ever opens a library at the root of the file system.
    assert.ok(!run.log.some((line) => line.includes(':/libsarnwick.so') || line === 'dir path: '), story(run));
  });
}

test('a folder with a NUL byte is used up to it, and said so', async () => {
  const run = await runScenario(`${TOOLS}
out('start:' + korvane.StartListenToResult(1, ${JSON.stringify(OK)} + '\\0/elsewhere', () => {}, () => {}));
out('stop:' + korvane.StopListenToResult());`);
  assert.equal(run.code, 0, story(run));
  assert.deepEqual(lines(run), [`start:${OK}`, 'stop:true'], story(run));
  const given = Buffer.byteLength(`${OK}\0/elsewhere`);
  assert.equal(run.log[0], `folder has a NUL byte: ${Buffer.byteLength(OK)} of its ${given} bytes pass`, story(run));
});
