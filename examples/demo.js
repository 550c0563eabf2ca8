'use strict';
// `npm run demo`: builds the example backend when needed, calls a few of its
// functions through Korvane's listen() surface, prints each result as it
// arrives from a for-await loop, stops without blocking, and says where
// addon.log was written.
//
//   node examples/demo.js [--temp-node]
//
// --temp-node runs the demo under a hard link (or copy) of node in a
// temporary folder, so that the log lands there. The demo does that by
// itself when the folder beside node is not writable.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const repo = path.resolve(__dirname, '..');
const backendSource = path.join(__dirname, 'backend');
const backendBuild = path.join(repo, 'build-examples', 'backend');
const RELAUNCHED = 'KORVANE_DEMO_TEMP_NODE';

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
  const folder = path.join(path.dirname(process.execPath), 'logs');
  const probe = fs.existsSync(folder) ? folder : path.dirname(folder);
  let writable = true;
  try {
    fs.accessSync(probe, fs.constants.W_OK);
  } catch {
    writable = false;
  }
  return { folder, file: path.join(folder, 'addon.log'), writable };
}

// Runs this script again under a node of our own in a temporary folder.
function relaunchUnderTempNode(reason) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-demo-'));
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
  const child = spawnSync(node, [__filename, ...args], {
    stdio: 'inherit',
    env: { ...process.env, [RELAUNCHED]: '1' },
  });
  fs.rmSync(node, { force: true });
  console.log(`(the temporary node is gone again; ${dir} keeps the log)`);
  process.exit(child.status === null ? 1 : child.status);
}

function shorten(text) {
  return text.length <= 160 ? text : `${text.slice(0, 150)}... (${text.length} characters)`;
}

async function main() {
  const log = logPlace();
  if (!process.env[RELAUNCHED]) {
    if (process.argv.includes('--temp-node')) {
      relaunchUnderTempNode('--temp-node given,');
    } else if (!log.writable) {
      relaunchUnderTempNode(
        `${log.folder} is not writable for this user, so the add-on could not write\n` +
          'addon.log there (it drops its lines silently),',
      );
    }
  }

  const backend = buildBackend();
  let korvane;
  try {
    korvane = require(repo);
  } catch (error) {
    fail(`${error.message}`);
  }
  console.log(`backend ${backend.library} (${backend.built ? 'built just now' : 'up to date'})`);

  const started = process.hrtime.bigint();
  const elapsed = () => Number(process.hrtime.bigint() - started) / 1e6;
  const stamp = () => `${elapsed().toFixed(0).padStart(6)} ms`;

  const listener = korvane.listen(backend.folder, { intervalMs: INTERVAL_MS, signal: AbortSignal.timeout(DEADLINE_MS) });
  listener.on('end', () => console.log(`${stamp()}  listener finished: 'end' came`));
  console.log(`${stamp()}  listening every ${INTERVAL_MS} ms on ${listener.folder}`);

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
