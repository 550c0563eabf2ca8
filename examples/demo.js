'use strict';
// `npm run demo`: builds the example backend when needed, calls a few of its
// functions through Korvane's listen() surface, prints each result as it
// arrives from a for-await loop, stops without blocking, and says where
// addon.log was written.
//
//   node examples/demo.js [--temp-node] [--backend FOLDER]
//
// --temp-node runs the demo under a hard link (or copy) of node in a
// temporary folder, so that the log lands there. The demo does that by
// itself when the folder beside node is not writable. That folder goes
// again on every way the demo ends but SIGKILL, which leaves its log
// behind (and nothing else): the log is kept in build-examples/.
// --backend FOLDER uses the libsarnwick.so in FOLDER instead of building
// examples/backend.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const repo = path.resolve(__dirname, '..');
const backendSource = path.join(__dirname, 'backend');
const examplesBuild = path.join(repo, 'build-examples');
const backendBuild = path.join(examplesBuild, 'backend');
const keptLog = path.join(examplesBuild, 'addon.log');
const RELAUNCHED = 'KORVANE_DEMO_TEMP_NODE';
const SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

const INTERVAL_MS = 10;
const DEADLINE_MS = 5000;
const CALLS = [
  ['echo', 'Hello, Korvane', ''],
  ['upper', 'make this loud, "please"', ''],
  ['wordcount', 'the quick brown fox jumps over the lazy dog', ''],
  ['sleep', '800', 'the slow one'],
  ['frobnicate', '?', 'no such function'],
  ['echo', 'x'.repeat(2 * 1024 * 1024), 'a 2 MiB result, larger than the 1 MiB buffer'],
];

function fail(message) {
  console.error(`demo: ${message}`);
  process.exit(1);
}

function run(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  if (result.error && result.error.code === 'ENOENT') {
    fail(`${command} is needed to build the example backend (Debian: apt-get install ${command})`);
  }
  if (result.status !== 0) {
    process.stderr.write(result.stdout + result.stderr);
    fail(`"${command} ${args.join(' ')}" failed`);
  }
}

// CMake decides what is out of date; a build with nothing to do is quick.
function buildBackend() {
  const library = path.join(backendBuild, 'libsarnwick.so');
  const before = fs.existsSync(library) ? fs.statSync(library).mtimeMs : 0;
  if (!fs.existsSync(path.join(backendBuild, 'CMakeCache.txt'))) {
    console.log('building the example backend (first run) ...');
    run('cmake', ['-S', backendSource, '-B', backendBuild, '-DCMAKE_BUILD_TYPE=Release']);
  }
  run('cmake', ['--build', backendBuild]);
  const built = fs.statSync(library).mtimeMs !== before;
  return { folder: backendBuild, library, built };
}

// Where the add-on writes its log, and whether it can.
function logPlace() {
  const folder = process.env.KORVANE_LOG_DIR || path.join(path.dirname(process.execPath), 'logs');
  const probe = fs.existsSync(folder) ? folder : path.dirname(folder);
  let writable = true;
  try {
    fs.accessSync(probe, fs.constants.W_OK);
  } catch {
    writable = false;
  }
  return { folder, file: path.join(folder, 'addon.log'), writable };
}

// Runs this script again under a node of our own in a temporary folder,
// and removes that folder on every way this process ends.
function relaunchUnderTempNode(reason) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-demo-'));
  const removeDir = () => fs.rmSync(dir, { recursive: true, force: true });
  // Any exit of ours from here on (a throw, process.exit) takes it along.
  process.on('exit', removeDir);
  const node = path.join(dir, 'node');
  let how = 'a hard link';
  try {
    fs.linkSync(process.execPath, node);
  } catch {
    fs.copyFileSync(process.execPath, node);
    fs.chmodSync(node, 0o755);
    how = 'a copy';
  }
  console.log(`${reason}\nso this demo runs again under ${how} of node at ${node};`);
  console.log(`the log then lands in ${path.join(dir, 'logs', 'addon.log')}.\n`);
  const args = process.argv.slice(2).filter((arg) => arg !== '--temp-node');
  const child = spawn(node, [__filename, ...args], {
    stdio: 'inherit',
    // The log beside that node, where this process looks for it.
    env: { ...process.env, KORVANE_LOG_DIR: '', [RELAUNCHED]: '1' },
  });
  // The child runs from its own mapping of the file: removed now, a copy of
  // node (about 100 MB) cannot be left behind even by a SIGKILL of ours.
  // The add-on still finds its folder ("<folder>/node (deleted)").
  child.once('spawn', () => fs.rmSync(node, { force: true }));

  // Ctrl-C reaches the child too (one process group); a signal sent to us
  // alone is passed on. Either way we wait for the child, clean up and end
  // by the same signal.
  let signalled = null;
  for (const signal of SIGNALS) {
    process.on(signal, () => {
      signalled = signalled || signal;
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    });
  }
  child.once('error', (error) => fail(`could not run ${node}: ${error.message}`));
  child.once('exit', (code, signal) => {
    // The log of the last run only: one left by an earlier run would mislead.
    const log = path.join(dir, 'logs', 'addon.log');
    const kept = fs.existsSync(log);
    if (kept) {
      fs.mkdirSync(examplesBuild, { recursive: true });
      fs.copyFileSync(log, keptLog);
    } else {
      fs.rmSync(keptLog, { force: true });
    }
    removeDir();
    console.log(`(${dir} is gone again${kept ? `; its addon.log is kept as ${keptLog}` : ''})`);
    const ended = signalled || signal;
    if (ended) {
      for (const name of SIGNALS) process.removeAllListeners(name);
      process.kill(process.pid, ended);
      return;
    }
    process.exit(code === null ? 1 : code);
  });
}

function shorten(text) {
  return text.length <= 160 ? text : `${text.slice(0, 150)}... (${text.length} characters)`;
}

function options() {
  const args = process.argv.slice(2);
  const wanted = { tempNode: false, backend: null };
  for (let at = 0; at < args.length; at += 1) {
    if (args[at] === '--temp-node') wanted.tempNode = true;
    else if (args[at] === '--backend' && args[at + 1]) wanted.backend = path.resolve(args[++at]);
    else fail('usage: node examples/demo.js [--temp-node] [--backend FOLDER]');
  }
  return wanted;
}

async function main() {
  const wanted = options();
  const log = logPlace();
  if (!process.env[RELAUNCHED]) {
    if (wanted.tempNode) {
      relaunchUnderTempNode('--temp-node given,');
      return;
    }
    if (!log.writable) {
      relaunchUnderTempNode(
        `${log.folder} is not writable for this user, so the add-on could not write\n` +
          'addon.log there (KORVANE_LOG_DIR would name another folder),',
      );
      return;
    }
  }

  let backend;
  if (wanted.backend) {
    const library = path.join(wanted.backend, 'libsarnwick.so');
    if (!fs.existsSync(library)) fail(`no ${library}`);
    backend = { folder: wanted.backend, library, given: true };
  } else {
    backend = buildBackend();
  }
  let korvane;
  try {
    korvane = require(repo);
  } catch (error) {
    fail(`${error.message}`);
  }
  console.log(`backend ${backend.library} (${backend.given ? 'given' : backend.built ? 'built just now' : 'up to date'})`);

  const started = process.hrtime.bigint();
  const elapsed = () => Number(process.hrtime.bigint() - started) / 1e6;
  const stamp = () => `${elapsed().toFixed(0).padStart(6)} ms`;

  const listener = korvane.listen(backend.folder, { intervalMs: INTERVAL_MS, signal: AbortSignal.timeout(DEADLINE_MS) });
  listener.on('end', () => console.log(`${stamp()}  listener finished: 'end' came`));
  console.log(`${stamp()}  listening every ${INTERVAL_MS} ms on ${listener.folder}`);
  // A running listener keeps the process alive: Ctrl-C stops it first, and
  // the loop below ends with it.
  let interrupted = null;
  for (const signal of SIGNALS) {
    process.on(signal, () => {
      if (interrupted) return;
      interrupted = signal;
      console.log(`${stamp()}  ${signal}: stopping the listener`);
      listener.stop();
    });
  }

  CALLS.forEach(([name, param, note], index) => {
    const callback = `demo-${index + 1}`;
    korvane.call(name, param, callback);
    const shown = param.length > 40 ? `<${param.length} characters>` : JSON.stringify(param);
    console.log(`${stamp()}  call   ${name}(${shown}) as ${callback}${note ? `: ${note}` : ''}`);
  });

  // Leaving the loop after the last result stops the listener; at the
  // deadline the signal stops it and the loop throws an AbortError.
  const results = [];
  try {
    for await (const text of listener) {
      results.push(text);
      console.log(`${stamp()}  result ${shorten(text)}`);
      if (results.length === CALLS.length) break;
    }
  } catch (error) {
    if (error.name !== 'AbortError') throw error;
  }
  // Already resolved after the break, which waits for the stop.
  await listener.stop();
  if (interrupted) {
    console.log(`${stamp()}  stopped: engine stopped, library closed; ending by ${interrupted}`);
    for (const signal of SIGNALS) process.removeAllListeners(signal);
    process.kill(process.pid, interrupted);
    return;
  }
  const why = results.length === CALLS.length ? 'all results in' : `only ${results.length} of ${CALLS.length} results after ${DEADLINE_MS} ms`;
  console.log(`${stamp()}  ${why}; stopped: engine stopped, library closed, the event loop never blocked`);

  const lines = fs.existsSync(log.file) ? fs.readFileSync(log.file, 'latin1').split('\r\n').length - 1 : 0;
  if (lines > 0) {
    console.log(`\naddon.log: ${log.file} (${lines} lines)`);
  } else {
    console.log(`\naddon.log: nothing was written to ${log.file}; ${log.writable ? 'the folder looked writable' : 'the folder is not writable'}`);
  }
  if (results.length !== CALLS.length) {
    process.exitCode = 1;
    console.error(`demo: expected ${CALLS.length} results, got ${results.length}`);
  }
}

main().catch((error) => fail(error.stack || String(error)));
