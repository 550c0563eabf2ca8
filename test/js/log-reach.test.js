'use strict';
// Where the log goes and what a user hears when it cannot be written:
// KORVANE_LOG_DIR, the one process warning of listen()/call() (never from the
// raw functions), and log files that must not stop the add-on (a FIFO
// without a reader, a FIFO nobody reads). The log's failure changes no
// status, result or stop.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runScenario, parseLog, backends, repo, jsonLines, addonFile, BINDING } = require('./harness');
const { readmePrograms } = require('../../scripts/readme-example.js');

/** Messages of the addon.log in `folder`, or null when there is none. */
/** Runs a child to its end (killed after 20 s): its code, signal and output. */
function runChild(command, args, options) {
  return new Promise((resolve) => {
    const child = spawn(command, args, options);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

function logIn(folder) {
  const file = path.join(folder, 'addon.log');
  if (!fs.existsSync(file)) return null;
  return parseLog(fs.readFileSync(file, 'latin1')).map((line) => line.message);
}

/** Every addon.log below `top`. */
function logFilesBelow(top) {
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name === 'addon.log') found.push(full);
    }
  };
  walk(top);
  return found.sort();
}

// A run of listen() and call(): the statuses, the results, a second
// listen() and call() (which must not warn again), and every process
// warning. `before` runs ahead of the first line, `between` after it.
const story = ({ before = '', between = '', calls = '' }) => `
const fs = require('node:fs');
const path = require('node:path');
const warnings = [];
process.on('warning', (w) => warnings.push({ name: w.name, code: w.code, message: w.message }));
(async () => {
  ${before}
  const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
  ${between}
  ${calls}
  const statuses = [korvane.call('ret', '7', ''), korvane.call('emit_n', '3', ''), korvane.call('ret', '9', '')];
  const results = [];
  for await (const text of listener) {
    results.push(text);
    if (results.length === 3) break;
  }
  const again = korvane.listen(backend('ok'));
  statuses.push(korvane.call('ret', '5', ''));
  await again.stop();
  setImmediate(() => console.log(JSON.stringify({ statuses, results, warnings })));
})();
`;

const SAME_OUTCOME = { statuses: [7, 0, 9, 5], results: ['r0', 'r1', 'r2'] };

function assertOneWarning(run, outcome, { errno, path: tried }) {
  assert.equal(outcome.warnings.length, 1, JSON.stringify(outcome.warnings));
  const [warning] = outcome.warnings;
  assert.equal(warning.name, 'KorvaneWarning');
  assert.equal(warning.code, 'KORVANE_LOG_UNWRITABLE');
  assert.ok(warning.message.includes(tried), warning.message);
  assert.ok(warning.message.includes(`(${errno}`), warning.message);
  assert.ok(warning.message.includes('KORVANE_LOG_DIR'), warning.message);
  // And once on stderr, as Node prints a warning.
  assert.equal(run.stderr.split('KorvaneWarning:').length - 1, 1, run.stderr);
}

describe('the log', { concurrency: 4 }, () => {
  const elsewhere = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-logdir-'));
  const blocker = path.join(elsewhere, 'a-file');
  fs.writeFileSync(blocker, 'not a folder');
  process.on('exit', () => fs.rmSync(elsewhere, { recursive: true, force: true }));

  const rows = [
    {
      name: 'KORVANE_LOG_DIR names a folder that is made with its missing parents',
      env: { KORVANE_LOG_DIR: path.join(elsewhere, 'state', 'app', 'logs') },
      logAt: () => path.join(elsewhere, 'state', 'app', 'logs'),
    },
    {
      name: 'an empty KORVANE_LOG_DIR leaves the log beside the executable',
      env: { KORVANE_LOG_DIR: '' },
      logAt: (dir) => path.join(dir, 'logs'),
    },
    {
      name: 'KORVANE_LOG_DIR is a path as given: nothing is expanded, a relative one is the working folder\'s',
      env: { KORVANE_LOG_DIR: '~/$HOME/logs' },
      logAt: (dir) => path.join(dir, '~', '$HOME', 'logs'),
    },
    {
      // Made absolute at the first line: the lines after a chdir() go on in
      // the same file, not in rel/logs below the new working folder.
      name: 'a relative KORVANE_LOG_DIR stays where it was at the first line, after a chdir() too',
      env: { KORVANE_LOG_DIR: 'rel/logs' },
      between: `const moved = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'korvane-cwd-'));
  process.chdir(moved);
  process.on('exit', () => { console.log(JSON.stringify({ movedLogs: fs.existsSync(path.join(moved, 'rel')) })); fs.rmSync(moved, { recursive: true, force: true }); });`,
      logAt: (dir) => path.join(dir, 'rel', 'logs'),
    },
    {
      name: 'KORVANE_LOG_DIR is read at the first line, once: set before it counts, changed after it does not',
      before: `process.env.KORVANE_LOG_DIR = path.join(HERE, 'first');`,
      between: `process.env.KORVANE_LOG_DIR = path.join(HERE, 'second');`,
      logAt: (dir) => path.join(dir, 'first'),
    },
    {
      name: 'KORVANE_LOG_DIR below a plain file: one warning, ENOTDIR and the folder',
      env: { KORVANE_LOG_DIR: path.join(blocker, 'logs') },
      warning: () => ({ errno: 'ENOTDIR', path: path.join(blocker, 'logs') }),
    },
    {
      name: 'a plain file where the default folder would be: one warning, ENOTDIR and the file',
      before: `fs.writeFileSync(path.join(HERE, 'logs'), 'x');`,
      warning: (dir) => ({ errno: 'ENOTDIR', path: path.join(dir, 'logs', 'addon.log') }),
    },
    {
      // The set-up deletes an addon.log of an earlier run, so the FIFO
      // comes after the first line, renamed over the file the listener's
      // thread may be writing. It lies outside the scenario's folder, which
      // the harness reads after the run.
      name: 'addon.log replaced by a FIFO without a reader: nothing waits, one warning, ENXIO',
      env: { KORVANE_LOG_DIR: path.join(elsewhere, 'fifo-unread') },
      between: `const fifo = path.join(process.env.KORVANE_LOG_DIR, 'addon.log');
  require('node:child_process').execFileSync('mkfifo', [fifo + '.new']);
  fs.renameSync(fifo + '.new', fifo);`,
      warning: () => ({ errno: 'ENXIO', path: path.join(elsewhere, 'fifo-unread', 'addon.log') }),
      fifo: () => path.join(elsewhere, 'fifo-unread', 'addon.log'),
    },
    {
      // Far more than a pipe holds, with a reader that never reads.
      name: 'addon.log replaced by a FIFO nobody reads: nothing waits once it is full, one warning, EAGAIN',
      env: { KORVANE_LOG_DIR: path.join(elsewhere, 'fifo-full') },
      between: `const fifo = path.join(process.env.KORVANE_LOG_DIR, 'addon.log');
  require('node:child_process').execFileSync('mkfifo', [fifo + '.new']);
  fs.renameSync(fifo + '.new', fifo);
  globalThis.reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);`,
      calls: `for (let i = 0; i < 3000; i++) korvane.call('ret', '0', 'x'.repeat(100));`,
      warning: () => ({ errno: 'EAGAIN', path: path.join(elsewhere, 'fifo-full', 'addon.log') }),
      fifo: () => path.join(elsewhere, 'fifo-full', 'addon.log'),
    },
  ];

  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(story(row), { env: row.env ?? {}, timeoutMs: 15000 });
      assert.equal(run.timedOut, false, `the add-on blocked on its log\n${run.stdout}\n${run.stderr}`);
      assert.equal(run.code, 0, run.stderr);
      const [outcome, ...more] = jsonLines(run);
      assert.deepEqual({ statuses: outcome.statuses, results: outcome.results }, SAME_OUTCOME);
      for (const printed of more) assert.deepEqual(printed, { movedLogs: false });
      if (row.warning) {
        assertOneWarning(run, outcome, row.warning(run.dir));
      } else {
        assert.deepEqual(outcome.warnings, []);
        assert.equal(run.stderr, '');
      }
      if (row.logAt) {
        const folder = row.logAt(run.dir);
        const log = logIn(folder);
        assert.ok(log !== null && log.includes('begin call func ret paramLen(1), callback()') && log.includes('addon stopped listen '), String(log));
        // One log, and only there.
        const below = logFilesBelow(run.dir).concat(folder.startsWith(elsewhere) ? logFilesBelow(elsewhere) : []);
        assert.deepEqual(below, [path.join(folder, 'addon.log')]);
      }
      if (row.fifo) assert.ok(fs.statSync(row.fifo()).isFIFO());
    });
  }

  test('the raw functions stay silent about a log they cannot write', async () => {
    const run = await runScenario(`
const fs = require('node:fs');
fs.writeFileSync(require('node:path').join(HERE, 'logs'), 'x');
const results = [];
korvane.StartListenToResult(1, backend('ok'), (text) => {
  results.push(text);
  if (results.length === 2) korvane.StopListenToResult(() => console.log(JSON.stringify({ results })));
}, () => {});
korvane.CallAsyncFunction('emit_n', '2', '');
`);
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(jsonLines(run), [{ results: ['r0', 'r1'] }]);
    assert.equal(run.stderr, '');
  });
});

// The warnings that are not about an unwritable log: told once each, the
// log written all the same.
function assertTold(run, outcome, code, parts) {
  assert.deepEqual(outcome.warnings.map((warning) => warning.code), [code], JSON.stringify(outcome.warnings));
  for (const part of parts) assert.ok(outcome.warnings[0].message.includes(part), outcome.warnings[0].message);
  assert.equal(run.stderr.split('KorvaneWarning:').length - 1, 1, run.stderr);
}

describe('KORVANE_LOG_MAX_BYTES', { concurrency: 4 }, () => {
  // Not a whole number of bytes of at least one of the longest lines
  // (1,056 bytes): refused, with the one warning, and no cap.
  for (const given of ['abc', '-5', '100', '1055', '10M', '4096 ', '0x1000', '1e6', '99999999999999999999999']) {
    test(`${JSON.stringify(given)} is refused: one warning, and every line in one file`, async () => {
      const run = await runScenario(story({ calls: `for (let i = 0; i < 100; i++) korvane.call('ret', '0', 'x'.repeat(100));` }), {
        env: { KORVANE_LOG_MAX_BYTES: given },
        timeoutMs: 15000,
      });
      assert.equal(run.code, 0, run.stderr);
      const [outcome] = jsonLines(run);
      assert.deepEqual({ statuses: outcome.statuses, results: outcome.results }, SAME_OUTCOME);
      assertTold(run, outcome, 'KORVANE_LOG_CAP_REFUSED', [`KORVANE_LOG_MAX_BYTES=${JSON.stringify(given)}`, path.join(run.dir, 'logs', 'addon.log')]);
      assert.equal(fs.existsSync(path.join(run.dir, 'logs', 'addon.log.1')), false);
      assert.equal(run.log.filter((line) => line === 'begin call func ret paramLen(1), callback(' + 'x'.repeat(100) + ')').length, 100);
    });
  }

  test('a cap the lines pass: the older lines in addon.log.1, the new addon.log begins by saying so, no warning', async () => {
    const run = await runScenario(story({ calls: `for (let i = 0; i < 100; i++) korvane.call('ret', '0', 'x'.repeat(100));` }), {
      env: { KORVANE_LOG_MAX_BYTES: '8192' },
      timeoutMs: 15000,
    });
    assert.equal(run.code, 0, run.stderr);
    const [outcome] = jsonLines(run);
    assert.deepEqual({ statuses: outcome.statuses, results: outcome.results }, SAME_OUTCOME);
    assert.deepEqual(outcome.warnings, []);
    const older = path.join(run.dir, 'logs', 'addon.log.1');
    assert.ok(fs.statSync(older).size <= 8192 && fs.statSync(path.join(run.dir, 'logs', 'addon.log')).size <= 8192);
    const notice = 'log continues from addon.log.1, which reached KORVANE_LOG_MAX_BYTES (8192 bytes)';
    assert.equal(run.log[0], notice, run.log.join('\n'));
    assert.equal(run.log.at(-1), 'addon stopped listen ', run.log.join('\n'));
    assert.equal(parseLog(fs.readFileSync(older, 'latin1'))[0].message, notice);
  });

  test('the smallest cap, one of the longest lines, is taken', async () => {
    const run = await runScenario(story({}), { env: { KORVANE_LOG_MAX_BYTES: '1056' }, timeoutMs: 15000 });
    assert.equal(run.code, 0, run.stderr);
    const [outcome] = jsonLines(run);
    assert.deepEqual(outcome.warnings, []);
    assert.ok(fs.existsSync(path.join(run.dir, 'logs', 'addon.log.1')));
  });
});

test("a FIFO at the log's place before the run: replaced, and told once; the log is a regular file", async () => {
  const run = await runScenario(
    story({
      before: `fs.mkdirSync(path.join(HERE, 'logs'));
  require('node:child_process').execFileSync('mkfifo', [path.join(HERE, 'logs', 'addon.log')]);`,
    }),
    { timeoutMs: 15000 },
  );
  assert.equal(run.code, 0, run.stderr);
  const [outcome] = jsonLines(run);
  assert.deepEqual({ statuses: outcome.statuses, results: outcome.results }, SAME_OUTCOME);
  const file = path.join(run.dir, 'logs', 'addon.log');
  assertTold(run, outcome, 'KORVANE_LOG_REPLACED', [`replaced a FIFO at ${file}`, `tail -F ${file}`]);
  assert.ok(run.log.includes('addon stopped listen '), run.log.join('\n'));
});

// A folder of the executable that the user cannot write, as /usr/bin is for
// a normal user: root writes anywhere, so as root the child runs as nobody
// (permission bits are what must stop it; a read-only mount is not to be
// had here).
const NOBODY = 65534;
const asRoot = process.getuid() === 0;

/** The first folder from `file` up that `nobody` cannot enter (no search bit for others), or null. */
function closedToOthers(file) {
  for (let dir = path.dirname(file); ; dir = path.dirname(dir)) {
    if ((fs.statSync(dir).mode & 0o001) === 0) return dir;
    if (dir === path.dirname(dir)) return null;
  }
}

const noUser = (() => {
  if (!asRoot) return false;
  if (spawnSync('setpriv', ['--version']).status !== 0) return 'running as root without setpriv: no user the folder would stop';
  // The child gets a copy of what it reads (below), made in the temporary folder.
  const closed = closedToOthers(path.join(os.tmpdir(), 'x'));
  return closed ? `running as root with ${closed} closed to other users: nobody could read the copy made below ${os.tmpdir()}` : false;
})();

/**
 * What `require('korvane')` reads, copied into `dir`/node_modules/korvane:
 * the clone itself may be below a folder only root can enter (/root, a
 * mktemp -d folder), where the child that runs as nobody could not read it.
 */
function copyPackage(dir) {
  const pkg = path.join(dir, 'node_modules', 'korvane');
  for (const name of ['package.json', 'index.js', 'lib']) fs.cpSync(path.join(repo, name), path.join(pkg, name), { recursive: true });
  fs.cpSync(path.dirname(require.resolve('node-gyp-build/package.json', { paths: [repo] })), path.join(pkg, 'node_modules', 'node-gyp-build'), { recursive: true });
  // The build this run loads (KORVANE_PREBUILD's, under the Node lines), where the loader looks for it.
  fs.mkdirSync(path.join(pkg, 'build', 'Release'), { recursive: true });
  fs.copyFileSync(addonFile(), path.join(pkg, 'build', 'Release', BINDING === 'napi' ? 'Korvane_napi.node' : 'Korvane.node'));
  fs.mkdirSync(path.join(dir, 'backend'));
  fs.copyFileSync(path.join(backends, 'ok', 'libsarnwick.so'), path.join(dir, 'backend', 'libsarnwick.so'));
}

/**
 * Runs `source(dir)` as app.js (beside node_modules/korvane and ./backend)
 * under a node in a folder `dir` the user cannot write, with `env(dir)`;
 * `writable` names folders below it the user may write. Cleans up.
 */
async function runAsUser({ source, args = [], env = {}, writable = [] }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-unwritable-'));
  fs.chmodSync(dir, 0o755);
  const exe = path.join(dir, 'node');
  try {
    fs.linkSync(process.execPath, exe);
  } catch {
    fs.copyFileSync(process.execPath, exe);
    fs.chmodSync(exe, 0o755);
  }
  if (asRoot) {
    copyPackage(dir);
  } else {
    fs.mkdirSync(path.join(dir, 'node_modules'));
    fs.symlinkSync(repo, path.join(dir, 'node_modules', 'korvane'));
    fs.symlinkSync(path.join(backends, 'ok'), path.join(dir, 'backend'));
  }
  fs.writeFileSync(path.join(dir, 'app.js'), source(dir));
  for (const name of writable) {
    fs.mkdirSync(path.join(dir, name));
    if (asRoot) fs.chownSync(path.join(dir, name), NOBODY, NOBODY);
  }
  if (!asRoot) fs.chmodSync(dir, 0o555);
  const childArgs = [exe, 'app.js', ...args];
  const [command, commandArgs] = asRoot
    ? ['setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', ...childArgs]]
    : [childArgs[0], childArgs.slice(1)];
  const childEnv = { ...process.env, KORVANE_LOG_DIR: '', ...env(dir) };
  // The copy holds the build to load; the one named there may be unreadable.
  if (asRoot) delete childEnv.KORVANE_PREBUILD;
  const run = { ...(await runChild(command, commandArgs, { cwd: dir, env: childEnv })), dir };
  fs.chmodSync(dir, 0o755);
  run.besideNode = fs.existsSync(path.join(dir, 'logs'));
  run.logs = Object.fromEntries(writable.map((name) => [name, logIn(path.join(dir, name, 'korvane-logs'))]));
  fs.rmSync(dir, { recursive: true, force: true });
  return run;
}

const scenario = (dir) => `'use strict';
const korvane = require('korvane');
const HERE = ${JSON.stringify(dir)};
const backend = () => require('node:path').join(HERE, 'backend');
${story({})}`;

test('a default folder the user cannot write: one warning with EACCES and the folder, the same results', { skip: noUser }, async () => {
  const run = await runAsUser({ source: scenario, env: () => ({}) });
  assert.deepEqual([run.code, run.signal], [0, null], run.stderr);
  const [outcome] = jsonLines(run);
  assert.deepEqual({ statuses: outcome.statuses, results: outcome.results }, SAME_OUTCOME);
  assertOneWarning(run, outcome, { errno: 'EACCES', path: path.join(run.dir, 'logs') });
  assert.equal(run.besideNode, false);
});

test('the warning still comes when the call that found the log unwritable throws and ends the process', { skip: noUser }, async () => {
  const run = await runAsUser({ source: () => "require('korvane').call('f', 'p', 'c');\n", env: () => ({}) });
  // A leak checker preloaded into node may put its own exit code in place.
  if (!process.env.LD_PRELOAD) assert.equal(run.code, 1);
  assert.match(run.stderr, /KorvaneError: no backend folder is set/);
  assert.equal(run.stderr.split('KorvaneWarning:').length - 1, 1, run.stderr);
  assert.ok(run.stderr.includes(`${path.join(run.dir, 'logs')} cannot be made (EACCES`), run.stderr);
});

// As a new user meets it: the README's first program, given a folder
// without the backend, under a node whose folder they cannot write.
describe("the README's first program, run by a user who cannot write node's folder", { skip: noUser }, () => {
  const program = readmePrograms(path.join(repo, 'README.md'))[0];
  const source = () => program.source;

  test('warns once where the log would be and which variable moves it', async () => {
    const run = await runAsUser({ source, args: ['no-backend-here'], env: () => ({}) });
    // Its end is the KorvaneError (the exit code is 1, but a leak checker
    // preloaded into node may put its own in place of it).
    assert.match(run.stderr, /KorvaneError: cannot load the backend library/);
    const warned = run.stderr.split('\n').filter((line) => line.includes('KorvaneWarning'));
    assert.equal(warned.length, 1, run.stderr);
    assert.ok(warned[0].includes(`${path.join(run.dir, 'logs')} cannot be made (EACCES`) && warned[0].includes('KORVANE_LOG_DIR='), warned[0]);
  });

  test('with KORVANE_LOG_DIR as the warning says, the log exists there and holds the reason', async () => {
    const run = await runAsUser({
      source,
      args: ['no-backend-here'],
      env: (dir) => ({ KORVANE_LOG_DIR: path.join(dir, 'home', 'korvane-logs') }),
      writable: ['home'],
    });
    assert.match(run.stderr, /KorvaneError: cannot load the backend library/);
    assert.doesNotMatch(run.stderr, /KorvaneWarning/);
    const library = path.join(run.dir, 'no-backend-here', 'libsarnwick.so');
    assert.ok(run.logs.home.includes(`Load failed ${library}: cannot open shared object file: No such file or directory`), String(run.logs.home));
    assert.equal(run.besideNode, false);
  });
});

// An executable whose path is longer than 1,023 bytes: its logs folder is
// beside it, at the whole path. Past what the kernel reads back (a page),
// there is no folder to be had: no log at all, and never one at /logs.
describe('an executable under a long path', { concurrency: 2 }, () => {
  const SEGMENT = 'd'.repeat(200);
  const TOKEN = `long-path-${process.pid}-${Date.now()}`;

  /**
   * Runs the story under a node `depth` folders of 200 bytes down. The lower
   * half is made, and the child started, from halfway down with relative
   * paths: no absolute path past 4,095 bytes can be named, nor may the
   * child's working folder be that long (node reads it at start-up).
   */
  async function runDeep(depth, env = {}) {
    const top = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-deep-'));
    const script = path.join(top, 'scenario.js');
    fs.writeFileSync(
      script,
      `'use strict';
const korvane = require(${JSON.stringify(repo)});
const backend = (name) => require('node:path').join(${JSON.stringify(backends)}, name);
${story({ calls: `korvane.call('ret', '0', ${JSON.stringify(TOKEN)});` })}`,
    );
    const down = (n) => Array(n).fill(SEGMENT).join('/');
    const half = Math.floor(depth / 2);
    const middle = path.join(top, down(half));
    const lower = `./${down(depth - half)}`;
    fs.mkdirSync(middle, { recursive: true });
    const made = spawnSync(
      process.execPath,
      [
        '-e',
        `const fs = require('node:fs');
const [lower, node] = process.argv.slice(1);
fs.mkdirSync(lower, { recursive: true });
try {
  fs.linkSync(node, lower + '/node');
} catch {
  fs.copyFileSync(node, lower + '/node');
  fs.chmodSync(lower + '/node', 0o755);
}`,
        lower,
        process.execPath,
      ],
      { cwd: middle },
    );
    assert.equal(made.status, 0, String(made.stderr));
    const folder = `${middle}/${lower.slice(2)}`;
    const { code, signal, stdout, stderr } = await runChild(`${lower}/node`, [script], {
      cwd: middle,
      env: { ...process.env, KORVANE_LOG_DIR: '', ...env },
    });
    const found = spawnSync('find', ['.', '-name', 'addon.log'], { cwd: top, encoding: 'utf8' });
    const logs = found.stdout.split('\n').filter(Boolean).map((relative) => `${top}/${relative.slice(2)}`);
    const besideNode = `${folder}/logs/addon.log`;
    let log = null;
    if (logs.includes(besideNode)) {
      const read = spawnSync('cat', [`${lower}/logs/addon.log`], { cwd: middle, encoding: 'latin1' });
      log = parseLog(read.stdout).map((line) => line.message);
    }
    spawnSync('rm', ['-rf', top]);
    return { code, signal, stdout, stderr, folder, logs, log, besideNode };
  }

  // A log the broken fallback wrote at the root holds this run's token.
  function assertNothingAtTheRoot() {
    let text = '';
    try {
      text = fs.readFileSync('/logs/addon.log', 'latin1');
    } catch {}
    assert.equal(text.includes(TOKEN), false, 'this run logged to /logs/addon.log');
  }

  test('longer than 1,023 bytes: the log lands beside the executable, at its whole path', async () => {
    const run = await runDeep(7);
    assert.ok(run.folder.length > 1400, String(run.folder.length));
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual({ statuses: jsonLines(run)[0].statuses, results: jsonLines(run)[0].results }, SAME_OUTCOME);
    assert.equal(run.stderr, '');
    assert.deepEqual(run.logs, [run.besideNode]);
    assert.ok(run.log.includes(`begin call func ret paramLen(1), callback(${TOKEN})`), String(run.log));
    assertNothingAtTheRoot();
  });

  test('longer than the kernel reads back: no log anywhere, one warning, the same results', async () => {
    const run = await runDeep(22);
    assert.ok(run.folder.length > 4096, String(run.folder.length));
    assert.equal(run.code, 0, run.stderr);
    const [outcome] = jsonLines(run);
    assert.deepEqual({ statuses: outcome.statuses, results: outcome.results }, SAME_OUTCOME);
    assert.equal(outcome.warnings.length, 1, JSON.stringify(outcome.warnings));
    assert.match(outcome.warnings[0].message, /executable's path cannot be read whole.*\(ENAMETOOLONG.*KORVANE_LOG_DIR/);
    assert.deepEqual(run.logs, []);
    assertNothingAtTheRoot();
  });

  test('longer than the kernel reads back, with KORVANE_LOG_DIR: the log is there', async () => {
    const elsewhere = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-deep-logdir-'));
    const run = await runDeep(22, { KORVANE_LOG_DIR: elsewhere });
    const log = logIn(elsewhere);
    fs.rmSync(elsewhere, { recursive: true, force: true });
    assert.equal(run.code, 0, run.stderr);
    // A sanitizer's runtime, preloaded, says here that it cannot read the
    // executable's name either.
    assert.doesNotMatch(run.stderr, /KorvaneWarning/);
    assert.ok(log !== null && log.includes(`begin call func ret paramLen(1), callback(${TOKEN})`), String(log));
    assert.deepEqual(run.logs, []);
    assertNothingAtTheRoot();
  });
});
