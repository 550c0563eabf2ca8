'use strict';
// The backend's failures in JavaScript: call() throws a KorvaneError or
// returns the backend's status, a Listener emits 'error' once per cause of
// failing polls, and without an 'error' handler that becomes a warning.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const fs = require('node:fs');
const { runScenario, addonFile, backendDir, repo } = require('./harness');
const { PRELUDE, libPath, lines, story } = require('./listening');
const { slow } = require('./stress-common');

// The add-on's reports of failures (CallAsyncFunctionWithStatus,
// StartListenToResultWithFaults); an add-on without them leaves failures in
// the log, and the rows that need them are skipped.
const hasNative =
  spawnSync(process.execPath, ['-p', `typeof require(${JSON.stringify(addonFile())}).CallAsyncFunctionWithStatus`], {
    encoding: 'utf8',
  }).stdout.trim() === 'function';
const needsNative = { skip: !hasNative && 'needs the native status support' };

function assertClean(run) {
  assert.equal(run.timedOut, false, story(run));
  assert.equal(run.signal, null, story(run));
  assert.equal(run.code, 0, story(run));
  assert.equal(run.stderr, '', story(run));
}

// Prints what a call() came to: `returned:<status>` or the error's fields.
const SHOW_CALL = `${PRELUDE}
const fields = (error) => ({
  isKorvaneError: error instanceof korvane.KorvaneError && error instanceof Error,
  name: error.name,
  code: error.code,
  library: error.library,
  reason: error.reason,
  step: error.step,
  value: error.value,
  symbol: error.symbol,
  message: error.message,
});
const showCall = (name, param) => {
  try {
    out('returned:' + JSON.stringify(korvane.call(name, param, 'cb')));
  } catch (error) {
    out('threw:' + JSON.stringify(fields(error)));
  }
};
`;

// The message of each code as docs/api.md gives it, as a pattern: <...> is
// any text, [; <hint>] an optional hint.
const DOCUMENTED = Object.fromEntries(
  fs
    .readFileSync(path.join(repo, 'docs', 'api.md'), 'utf8')
    .split('\n')
    .map((line) => /^\| `(ERR_KORVANE_\w+)` \|.*\| `([^`]+)` \|$/.exec(line))
    .filter(Boolean)
    .map(([, code, template]) => {
      const parts = template.split(/(\[; <hint>\]|<[^>]+>)/);
      const source = parts
        .map((part) => (part === '[; <hint>]' ? '(?:; .+)?' : /^<[^>]+>$/.test(part) ? '.+' : part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
        .join('');
      return [code, new RegExp(`^${source}$`)];
    }),
);

const thrown = (run) =>
  lines(run)
    .filter((line) => line.startsWith('threw:'))
    .map((line) => JSON.parse(line.slice('threw:'.length)));

describe('call() throws a KorvaneError naming the library and the reason', { concurrency: 4 }, () => {
  const rows = [
    {
      name: 'no folder set',
      folder: null,
      expect: { code: 'ERR_KORVANE_NO_FOLDER', library: '' },
      message: /^no backend folder is set; listen\(folder\) names it$/,
    },
    {
      name: 'a relative folder that does not exist',
      folder: `'nowhere'`,
      library: (dir) => path.join(dir, 'nowhere', 'libsarnwick.so'),
      expect: { code: 'ERR_KORVANE_LOAD' },
      reason: /No such file or directory/,
      hint: (dir) => `; the relative folder "nowhere" was resolved against the working directory ${dir}`,
    },
    {
      name: 'a folder that does not exist',
      folder: `HERE + '/nowhere'`,
      library: (dir) => path.join(dir, 'nowhere', 'libsarnwick.so'),
      expect: { code: 'ERR_KORVANE_LOAD' },
      reason: /No such file or directory/,
    },
    {
      name: "the library's path given as its folder",
      folder: `backend('ok') + '/libsarnwick.so'`,
      library: () => path.join(libPath('ok'), 'libsarnwick.so'),
      expect: { code: 'ERR_KORVANE_LOAD' },
      reason: /Not a directory/,
      hint: () => `; give the folder that holds libsarnwick.so (${backendDir('ok')}), not the library itself`,
    },
    {
      name: 'a library with an unresolved symbol',
      variant: 'unresolved',
      expect: { code: 'ERR_KORVANE_LOAD' },
      reason: /undefined symbol: korvaneFakeUnresolved/,
    },
    {
      name: 'setDllDirectory returning 0',
      variant: 'setdir_zero',
      expect: { code: 'ERR_KORVANE_REGISTRATION', step: 'setDllDirectory', value: 0 },
      message: /setDllDirectory returned 0, not 88880199/,
    },
    {
      name: 'setDllDirectory returning 1',
      variant: 'setdir_other',
      expect: { code: 'ERR_KORVANE_REGISTRATION', step: 'setDllDirectory', value: 1 },
      message: /setDllDirectory returned 1, not 88880199/,
    },
    {
      name: 'startSavingExecuteResult_CharStr returning 0',
      variant: 'startsave_zero',
      expect: { code: 'ERR_KORVANE_REGISTRATION', step: 'startSavingExecuteResult_CharStr', value: 0 },
      message: /startSavingExecuteResult_CharStr returned 0, not 88880199/,
    },
    { name: 'no setDllDirectory', variant: 'no_setdir', expect: { code: 'ERR_KORVANE_NO_EXPORT', symbol: 'setDllDirectory' } },
    {
      name: 'no startSavingExecuteResult_CharStr',
      variant: 'no_startsave',
      expect: { code: 'ERR_KORVANE_NO_EXPORT', symbol: 'startSavingExecuteResult_CharStr' },
    },
    { name: 'no callAsyncFunction_CharStr', variant: 'no_call', expect: { code: 'ERR_KORVANE_NO_EXPORT', symbol: 'callAsyncFunction_CharStr' } },
    {
      name: 'setDllDirectory throwing',
      variant: 'setdir_throw',
      expect: { code: 'ERR_KORVANE_BACKEND_EXCEPTION', symbol: 'setDllDirectory' },
    },
    {
      name: 'startSavingExecuteResult_CharStr throwing something not an exception class',
      variant: 'startsave_throw',
      expect: { code: 'ERR_KORVANE_BACKEND_EXCEPTION', symbol: 'startSavingExecuteResult_CharStr' },
    },
    ...['throw_std', 'throw_int', 'throw_other'].map((fn) => ({
      name: `callAsyncFunction_CharStr throwing (${fn})`,
      variant: 'ok',
      fn,
      expect: { code: 'ERR_KORVANE_BACKEND_EXCEPTION', symbol: 'callAsyncFunction_CharStr' },
    })),
  ];
  for (const row of rows) {
    test(row.name, needsNative, async () => {
      const folder = row.folder !== undefined ? row.folder : `backend(${JSON.stringify(row.variant)})`;
      const run = await runScenario(
        `${SHOW_CALL}
// The listener's own 'error' (its polls find no library) is another row's.
const listener = ${folder === null ? 'null' : `korvane.listen(${folder}).on('error', () => {})`};
showCall(${JSON.stringify(row.fn || 'noop')}, 'p');
if (listener) listener.stop();
`,
        { timeoutMs: 15000 * slow },
      );
      assertClean(run);
      const [error] = thrown(run);
      assert.ok(error, story(run));
      const library = row.library ? row.library(run.dir) : row.variant ? libPath(row.variant) : '';
      assert.deepEqual(
        { isKorvaneError: error.isKorvaneError, name: error.name, library: error.library, ...pick(error, Object.keys(row.expect)) },
        { isKorvaneError: true, name: 'KorvaneError', library, ...row.expect },
        story(run),
      );
      assert.equal(typeof error.reason, 'string');
      assert.notEqual(error.reason, '', story(run));
      if (row.reason) assert.match(error.reason, row.reason);
      // The message names the library and the reason.
      if (library !== '') assert.ok(error.message.includes(library), error.message);
      assert.ok(error.message.includes(error.reason), error.message);
      if (row.message) assert.match(error.message, row.message);
      if (row.hint) assert.ok(error.message.endsWith(row.hint(fs.realpathSync(run.dir))), error.message);
      // docs/api.md gives it as it is.
      assert.ok(DOCUMENTED[error.code], `docs/api.md has no message for ${error.code}`);
      assert.match(error.message, DOCUMENTED[error.code]);
      if (row.expect.symbol) assert.ok(error.message.includes(row.expect.symbol), error.message);
      // Nothing is taken from the log: the reason stands there too.
      assert.ok(run.log.length > 0, story(run));
    });
  }
});

test("call() returns the backend's own status, a status other than 0 too", needsNative, async () => {
  const run = await runScenario(
    `${SHOW_CALL}
const listener = korvane.listen(backend('ok'));
showCall('noop', '');
showCall('ret', '7');
showCall('ret', '-3');
listener.stop();
`,
    { timeoutMs: 15000 * slow },
  );
  assertClean(run);
  assert.deepEqual(lines(run), ['returned:0', 'returned:7', 'returned:-3'], story(run));
  assert.deepEqual(
    run.trace.filter((line) => line.startsWith('callAsyncFunction_CharStr')),
    ['callAsyncFunction_CharStr noop||cb', 'callAsyncFunction_CharStr ret|7|cb', 'callAsyncFunction_CharStr ret|-3|cb'],
  );
});

// \`collect\` gathers every 'error' of \`listener\`; \`afterFirst(then)\` runs
// \`then\` once the first has come and 200 ms of 1 ms polls more have run.
const LISTEN = `${PRELUDE}
const seen = [];
let first = null;
const firstCame = new Promise((resolve) => { first = resolve; });
const collect = (listener) => listener.on('error', (error) => {
  seen.push({
    isKorvaneError: error instanceof korvane.KorvaneError,
    code: error.code,
    library: error.library,
    symbol: error.symbol,
    reason: error.reason,
    message: error.message,
  });
  first();
});
const afterFirst = (then) => firstCame.then(() => setTimeout(then, 200));
const tryCall = (name, param) => { try { return korvane.call(name, param, ''); } catch (error) { return error.code; } };
`;

describe("a Listener emits 'error' once per cause and goes on polling", { concurrency: 4 }, () => {
  test('polls that find no library after a call tried to load it', needsNative, async () => {
    const run = await runScenario(
      `${LISTEN}
const listener = korvane.listen(HERE + '/nowhere', { intervalMs: 1 });
collect(listener);
out('call:' + tryCall('noop', ''));
afterFirst(() => listener.stop().then(() => out(JSON.stringify(seen))));
`,
      { timeoutMs: 15000 * slow },
    );
    assertClean(run);
    const [call, errors] = lines(run);
    assert.equal(call, 'call:ERR_KORVANE_LOAD', story(run));
    const seen = JSON.parse(errors);
    const library = path.join(run.dir, 'nowhere', 'libsarnwick.so');
    assert.equal(seen.length, 1, story(run));
    assert.deepEqual(pick(seen[0], ['isKorvaneError', 'code', 'library']), { isKorvaneError: true, code: 'ERR_KORVANE_NOT_LOADED', library });
    assert.ok(seen[0].message.includes(library), seen[0].message);
    assert.match(seen[0].reason, /No such file or directory/);
    assert.match(seen[0].message, DOCUMENTED.ERR_KORVANE_NOT_LOADED);
  });

  test('a library without getAsyncExecuteResult_CharStr', needsNative, async () => {
    const run = await runScenario(
      `${LISTEN}
const listener = korvane.listen(backend('no_poll'), { intervalMs: 1 });
collect(listener);
out('call:' + tryCall('noop', ''));
afterFirst(() => listener.stop().then(() => out(JSON.stringify(seen))));
`,
      { timeoutMs: 15000 * slow },
    );
    assertClean(run);
    const [call, errors] = lines(run);
    assert.equal(call, 'call:0', story(run));
    const seen = JSON.parse(errors);
    assert.equal(seen.length, 1, story(run));
    assert.deepEqual(pick(seen[0], ['isKorvaneError', 'code', 'library', 'symbol']), {
      isKorvaneError: true,
      code: 'ERR_KORVANE_NO_EXPORT',
      library: libPath('no_poll'),
      symbol: 'getAsyncExecuteResult_CharStr',
    });
    assert.ok(seen[0].message.includes(libPath('no_poll')), seen[0].message);
    assert.ok(seen[0].message.includes('getAsyncExecuteResult_CharStr'), seen[0].message);
    assert.match(seen[0].message, DOCUMENTED.ERR_KORVANE_NO_EXPORT);
  });

  test('a load that failed for one folder is not reported by the listener of the next', needsNative, async () => {
    const run = await runScenario(
      `${LISTEN}
const earlier = korvane.listen(HERE + '/nowhere', { intervalMs: 1 }).on('error', () => {});
out('call:' + tryCall('noop', ''));
earlier.stop().then(() => {
  const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
  collect(listener);
  setTimeout(() => listener.stop().then(() => out(JSON.stringify(seen))), 200);
});
`,
      { timeoutMs: 15000 * slow },
    );
    assertClean(run);
    assert.deepEqual(lines(run), ['call:ERR_KORVANE_LOAD', '[]'], story(run));
  });

  test('polls that throw: once for a run of them, again after polls succeeded; results flow in between', needsNative, async () => {
    const run = await runScenario(
      `${LISTEN}
const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
collect(listener);
listener.on('error', (error) => {
  out('error:' + error.code + ':' + error.symbol);
  // A result proves polls succeeded; then a second run of throwing polls.
  if (seen.length === 1) korvane.call('emit', 'after', '');
  else setTimeout(() => listener.stop().then(() => out('stopped')), 200);
});
listener.on('result', (r) => {
  out('result:' + r);
  korvane.call('poll_throw', '3', '');
});
korvane.call('poll_throw', '3', '');
`,
      { timeoutMs: 15000 * slow },
    );
    assertClean(run);
    const error = 'error:ERR_KORVANE_BACKEND_EXCEPTION:getAsyncExecuteResult_CharStr';
    assert.deepEqual(lines(run), [error, 'result:after', error, 'stopped'], story(run));
  });

  test('without an error handler the error becomes one process warning, and nothing throws', needsNative, async () => {
    const run = await runScenario(
      `${LISTEN}
const listener = korvane.listen(backend('no_poll'), { intervalMs: 1 });
process.on('warning', () => first());
korvane.call('noop', '', '');
afterFirst(() => listener.stop().then(() => out('stopped')));
`,
      { timeoutMs: 15000 * slow },
    );
    assert.equal(run.timedOut, false, story(run));
    assert.equal(run.signal, null, story(run));
    assert.equal(run.code, 0, story(run));
    assert.deepEqual(lines(run), ['stopped'], story(run));
    const warnings = run.stderr.split('\n').filter((line) => /^\(node:\d+\) /.test(line));
    assert.equal(warnings.length, 1, story(run));
    assert.match(warnings[0], /\[ERR_KORVANE_NO_EXPORT\] KorvaneError: the backend library .*no_poll\/libsarnwick\.so has no export getAsyncExecuteResult_CharStr/);
  });
});

// A stack that starts in lib/ sends the reader into the package; it starts
// at the user's line: the call() that threw, the listen() whose listener's
// polls failed (as an 'error' and as a process warning alike).
test("a KorvaneError's stack starts at the user's call() or listen()", needsNative, async () => {
  const run = await runScenario(
    `${PRELUDE}
const frames = (error) => error.stack.split('\\n').filter((line) => /^\\s+at /.test(line));
const show = (what, error) => out(what + ':' + JSON.stringify({ head: error.stack.split('\\n')[0], frames: frames(error) }));
function makeCall() {
  return korvane.call('noop', '', ''); // the call() line
}
try {
  makeCall();
} catch (error) {
  show('call', error);
}
process.on('warning', (warning) => {
  show('warning', warning);
  korvane.listen(backend('no_poll'), { intervalMs: 1 }) // the second listen() line
    .on('error', (error) => {
      show('error', error);
      korvane.StopListenToResult(() => out('stopped'));
    });
});
korvane.listen(backend('no_poll'), { intervalMs: 1 }); // the first listen() line
korvane.call('noop', '', '');
`,
    { timeoutMs: 15000 * slow },
  );
  assert.equal(run.code, 0, story(run));
  const source = fs.readFileSync(path.join(run.dir, 'scenario.js'), 'utf8').split('\n');
  const lineOf = (marker) => source.findIndex((line) => line.includes(marker)) + 1;
  const script = path.join(run.dir, 'scenario.js');
  const shown = Object.fromEntries(
    lines(run)
      .filter((line) => /^(call|warning|error):/.test(line))
      .map((line) => [line.slice(0, line.indexOf(':')), JSON.parse(line.slice(line.indexOf(':') + 1))]),
  );
  const rows = [
    { what: 'call', head: 'KorvaneError: no backend folder is set', at: `at makeCall (${script}:${lineOf('the call() line')}:` },
    { what: 'warning', head: 'KorvaneError: the backend library', at: `(${script}:${lineOf('the first listen() line')}:` },
    { what: 'error', head: 'KorvaneError: the backend library', at: `(${script}:${lineOf('the second listen() line')}:` },
  ];
  for (const row of rows) {
    const stack = shown[row.what];
    assert.ok(stack, `${row.what}: ${story(run)}`);
    assert.ok(stack.head.startsWith(row.head), `${row.what}: ${stack.head}`);
    assert.ok(stack.frames[0].includes(row.at), `${row.what}: the first frame is ${stack.frames[0]}, not ${row.at}`);
    const inPackage = stack.frames.filter((frame) => frame.includes(path.join(repo, 'lib')) || frame.includes(path.join(repo, 'index.js')));
    assert.deepEqual(inPackage, [], `${row.what}: frames in the package`);
  }
  assert.ok(lines(run).includes('stopped'), story(run));
});

// lib/listener.js over a stand-in for the add-on that hands out the reports
// the add-on would give: what the surface makes of them, and how it falls
// back to the raw functions. Each row runs in a fresh process.
const STAND_IN = `
const out = (line) => console.log(line);
const calls = [];
let onFault = null;
let report = null;
const raw = {
  StartListenToResult: (...args) => { calls.push(['StartListenToResult', args[0], args[1]]); return args[1]; },
  CallAsyncFunction: (...args) => { calls.push(['CallAsyncFunction', ...args]); },
  StopListenToResult: (done) => { calls.push(['StopListenToResult']); if (done) setImmediate(done); return 'true'; },
};
const native = {
  StartListenToResultWithFaults: (interval, folder, onResult, onComplete, fault) => {
    calls.push(['StartListenToResultWithFaults', interval, folder]);
    onFault = fault;
    return folder;
  },
  CallAsyncFunctionWithStatus: (...args) => { calls.push(['CallAsyncFunctionWithStatus', ...args]); return report; },
  // The add-on's own figures, from their one home.
  Figures: require(${JSON.stringify(addonFile())}).Figures,
};
const { KorvaneError } = require(${JSON.stringify(path.join(repo, 'lib', 'errors.js'))});
const bind = require(${JSON.stringify(path.join(repo, 'lib', 'listener.js'))});
`;

describe('the surface over the reports of the add-on', { concurrency: 4 }, () => {
  const LIB = '/opt/app/native/libsarnwick.so';
  const rows = [
    {
      report: { code: 'ERR_KORVANE_NO_FOLDER', library: '', reason: 'no backend folder is set' },
      message: 'no backend folder is set; listen(folder) names it',
    },
    {
      report: { code: 'ERR_KORVANE_LOAD', library: LIB, reason: `${LIB}: cannot open shared object file: No such file or directory` },
      message: `cannot load the backend library ${LIB}: ${LIB}: cannot open shared object file: No such file or directory`,
    },
    {
      report: { code: 'ERR_KORVANE_REGISTRATION', library: LIB, reason: 'setDllDirectory returned 0', step: 'setDllDirectory', value: 0 },
      message: `the backend library ${LIB} refused its registration: setDllDirectory returned 0, not 88880199`,
    },
    {
      report: { code: 'ERR_KORVANE_NO_EXPORT', library: LIB, reason: 'dlsym found no callAsyncFunction_CharStr', symbol: 'callAsyncFunction_CharStr' },
      message: `the backend library ${LIB} has no export callAsyncFunction_CharStr: dlsym found no callAsyncFunction_CharStr`,
    },
    {
      report: { code: 'ERR_KORVANE_BACKEND_EXCEPTION', library: LIB, reason: 'std::runtime_error: failed', symbol: 'callAsyncFunction_CharStr' },
      message: `the backend library ${LIB} threw an exception in callAsyncFunction_CharStr: std::runtime_error: failed`,
    },
  ];
  for (const row of rows) {
    test(`call() with a report of ${row.report.code} throws it as a KorvaneError`, async () => {
      const run = await runScenario(
        `${STAND_IN}
const { call } = bind(raw, native);
report = ${JSON.stringify({ status: 0, ...row.report })};
try {
  call('f', 'p', 'c');
} catch (error) {
  out(JSON.stringify({ korvane: error instanceof KorvaneError, name: error.name, code: error.code, message: error.message,
    library: error.library, reason: error.reason, step: error.step, value: error.value, symbol: error.symbol,
    stack: error.stack.startsWith('KorvaneError: ' + error.message) }));
}
`,
        { preamble: false },
      );
      assertClean(run);
      const { status, ...details } = { status: 0, ...row.report };
      assert.deepEqual(JSON.parse(lines(run)[0]), {
        korvane: true,
        name: 'KorvaneError',
        message: row.message,
        stack: true,
        ...details,
      });
    });
  }

  test("call() returns the report's status, and with only the raw functions what CallAsyncFunction returns", async () => {
    const run = await runScenario(
      `${STAND_IN}
report = { status: 5, code: undefined, library: '/x/libsarnwick.so', reason: '' };
out(JSON.stringify([bind(raw, native).call('f', '1', undefined), bind(raw, { Figures: native.Figures }).call('g', 'p', 'c'), calls]));
`,
      { preamble: false },
    );
    assertClean(run);
    assert.deepEqual(JSON.parse(lines(run)[0]), [
      5,
      null,
      [
        // A callback text left out is ''.
        ['CallAsyncFunctionWithStatus', 'f', '1', ''],
        ['CallAsyncFunction', 'g', 'p', 'c'],
      ],
    ]);
  });

  test("a fault reaches 'error' handlers, else it is a warning; the folder passed down is absolute", async () => {
    const run = await runScenario(
      `${STAND_IN}
process.on('warning', (warning) => out('warning:' + (warning instanceof KorvaneError) + ':' + warning.code));
const { listen } = bind(raw, native);
process.chdir('/tmp');
const listener = listen('rel/dir', { intervalMs: 0 });
out('folder:' + listener.folder);
onFault({ code: 'ERR_KORVANE_NO_EXPORT', library: '/tmp/rel/dir/libsarnwick.so', reason: 'missing', symbol: 'getAsyncExecuteResult_CharStr' });
listener.on('error', (error) => out('error:' + error.code + ':' + error.message));
onFault({ code: 'ERR_KORVANE_NOT_LOADED', library: '/tmp/rel/dir/libsarnwick.so', reason: 'not there' });
out(JSON.stringify(calls));
`,
      { preamble: false },
    );
    assert.equal(run.code, 0, story(run));
    assert.deepEqual(lines(run), [
      'folder:/tmp/rel/dir',
      'error:ERR_KORVANE_NOT_LOADED:the listener finds no backend library: /tmp/rel/dir/libsarnwick.so is not loaded: not there; ' +
        'the relative folder "rel/dir" was resolved against the working directory /tmp',
      JSON.stringify([['StartListenToResultWithFaults', 0, '/tmp/rel/dir']]),
      // A warning is emitted on a later tick.
      'warning:true:ERR_KORVANE_NO_EXPORT',
    ]);
    assert.match(run.stderr, /^\(node:\d+\) \[ERR_KORVANE_NO_EXPORT\] KorvaneError: the backend library \/tmp\/rel\/dir\/libsarnwick\.so has no export getAsyncExecuteResult_CharStr: missing\n/);
  });
});

// The hints of a message for the common mistakes, over the stand-in: the
// scenario runs in its own folder (CWD below), which holds present/libsarnwick.so
// (a library that is there) and notes.txt (a file that is not a folder).
describe('the hints of a KorvaneError for the common mistakes', { concurrency: 4 }, () => {
  const LOADER = 'cannot open shared object file: No such file or directory';
  const loadOf = (library, reason = `${library}: ${LOADER}`) => `cannot load the backend library ${library}: ${reason}`;
  const relative = (given) => `the relative folder "${given}" was resolved against the working directory CWD`;
  const rows = [
    { name: 'no folder yet', folder: null, code: 'ERR_KORVANE_NO_FOLDER', reason: 'no backend folder is set', message: () => 'no backend folder is set; listen(folder) names it' },
    { name: 'an absolute folder that is not there', folder: '/nowhere/app', message: (lib) => loadOf(lib) },
    {
      name: "the library's path given as the folder",
      folder: '/opt/app/native/libsarnwick.so',
      reason: '/opt/app/native/libsarnwick.so/libsarnwick.so: cannot open shared object file: Not a directory',
      message: (lib, reason) => `${loadOf(lib, reason)}; give the folder that holds libsarnwick.so (/opt/app/native), not the library itself`,
    },
    { name: 'a relative folder with no library in it', folder: 'backend', message: (lib) => `${loadOf(lib)}; ${relative('backend')}` },
    { name: 'a relative folder, nested', folder: './a/../backend/', message: (lib) => `${loadOf(lib)}; ${relative('./a/../backend/')}` },
    {
      name: 'the relative path of a library that is there, given as the folder',
      folder: 'present/libsarnwick.so',
      message: (lib) => `${loadOf(lib)}; give the folder that holds libsarnwick.so (CWD/present), not the library itself`,
    },
    { name: 'a file given as the folder', folder: 'notes.txt', message: (lib) => `${loadOf(lib)}; CWD/notes.txt is a file: give the folder that holds libsarnwick.so` },
    {
      name: 'a relative folder whose library is there but does not load',
      folder: 'present',
      reason: 'CWD/present/libsarnwick.so: undefined symbol: missing',
      message: (lib, reason) => loadOf(lib, reason),
    },
    {
      name: "a relative folder, in a listener's 'error'",
      folder: 'backend',
      code: 'ERR_KORVANE_NOT_LOADED',
      fault: true,
      message: (lib) => `the listener finds no backend library: ${lib} is not loaded: ${lib}: ${LOADER}; ${relative('backend')}`,
    },
    { name: 'a relative folder, then an absolute one', folder: 'backend', then: '/nowhere/app', message: (lib) => loadOf(lib) },
    {
      name: 'a relative folder whose library refused its registration',
      folder: 'present',
      code: 'ERR_KORVANE_REGISTRATION',
      report: { step: 'setDllDirectory', value: 0 },
      reason: 'setDllDirectory returned 0, not 88880199',
      message: (lib) => `the backend library ${lib} refused its registration: setDllDirectory returned 0, not 88880199`,
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(
        `${STAND_IN}
const fs = require('node:fs');
fs.mkdirSync('present');
fs.writeFileSync('present/libsarnwick.so', '');
fs.writeFileSync('notes.txt', '');
const { listen, call } = bind(raw, native);
const row = ${JSON.stringify({ folder: row.folder, then: row.then, code: row.code || 'ERR_KORVANE_LOAD', reason: row.reason, report: row.report || {}, fault: !!row.fault })};
let listener = row.folder === null ? null : listen(row.folder);
if (row.then) listener = listen(row.then);
const library = listener === null ? '' : listener.folder + '/libsarnwick.so';
const reason = (row.reason || library + ': ${LOADER}').replaceAll('CWD', process.cwd());
out(JSON.stringify({ cwd: process.cwd(), library, reason }));
const made = { status: 0, code: row.code, library, reason, ...row.report };
if (row.fault) {
  listener.on('error', (error) => out(error.message));
  onFault(made);
} else {
  report = made;
  try { call('f', 'p', 'c'); } catch (error) { out(error.message); }
}
`,
        { preamble: false },
      );
      assertClean(run);
      const [facts, message] = lines(run);
      const { cwd, library, reason } = JSON.parse(facts);
      assert.equal(message, row.message(library, reason).replaceAll('CWD', cwd), story(run));
      // The inner words of the add-on stay out of the message.
      assert.doesNotMatch(message, /\bstart\b/);
    });
  }
});

function pick(object, keys) {
  return Object.fromEntries(keys.map((key) => [key, object[key]]));
}
