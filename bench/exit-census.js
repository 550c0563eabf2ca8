'use strict';
// Counts how often a C-level exit() made by another add-on (koffi's call of
// libc's exit) ends a process with a signal instead of its code: the row
// "native exit(6) from another add-on" at large counts, with a young-
// generation GC placed just before the exit (the case that shows the host's
// own exit-time crash most often) and stdout a pipe.
//
//   node bench/exit-census.js [--runs N] [--jobs N] [--variant NAME]...
//
// Variants: "listening" (the row: the threaded backend's engine runs, the
// listener polls), "loaded" (after a stop: the add-on loaded and hooked, no
// listener), "plain" (no Korvane at all; the pool started by one
// fs.readFile), "signalled" (as "listening", after a SIGWINCH the process
// sent itself), "worker" (a Worker listens, the main thread exits) and
// "worker-plain" (the same Worker without Korvane: one fs.readFile). Run it with the node of the line to count (the add-on is
// the one `require(repo)` loads: KORVANE_PREBUILD picks a line's build).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const repo = path.resolve(__dirname, '..');
const backends = process.env.KORVANE_TEST_BACKENDS || path.join(repo, 'build-test', 'backends');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
}
const runs = Number(option('runs', 1000));
const jobs = Number(option('jobs', 8));
const variants = process.argv.flatMap((arg, i) => (process.argv[i - 1] === '--variant' ? [arg] : []));

const koffi = `const koffi = require(require.resolve('koffi', { paths: [${JSON.stringify(repo)}] }));
const libcExit = koffi.load('libc.so.6').func('void exit(int)');
const exitSoon = () => { globalThis.gc({ type: 'minor' }); libcExit(6); };`;
const folder = JSON.stringify(path.join(backends, 'threaded'));
const SCRIPTS = {
  listening: `const korvane = require(${JSON.stringify(repo)});
${koffi}
korvane.StartListenToResult(10, ${folder}, () => exitSoon(), () => {});
korvane.CallAsyncFunction('emit', 'a', '');`,
  loaded: `const korvane = require(${JSON.stringify(repo)});
${koffi}
korvane.StartListenToResult(10, ${folder}, () => {
  korvane.StopListenToResult();
  setTimeout(exitSoon, 5);
}, () => {});
korvane.CallAsyncFunction('emit', 'a', '');`,
  plain: `${koffi}
require('node:fs').readFile(__filename, () => exitSoon());`,
  signalled: `const korvane = require(${JSON.stringify(repo)});
${koffi}
korvane.StartListenToResult(10, ${folder}, () => {
  process.kill(process.pid, 'SIGWINCH');
  exitSoon();
}, () => {});
korvane.CallAsyncFunction('emit', 'a', '');`,
  worker: `${koffi}
const { Worker } = require('node:worker_threads');
new Worker(${JSON.stringify(`const korvane = require(${JSON.stringify(repo)});
const { parentPort } = require('node:worker_threads');
korvane.StartListenToResult(10, ${folder}, (r) => parentPort.postMessage(r), () => {});
korvane.CallAsyncFunction('emit', 'a', '');`)}, { eval: true }).once('message', () => exitSoon());`,
  'worker-plain': `${koffi}
const { Worker } = require('node:worker_threads');
new Worker(${JSON.stringify(`const { parentPort } = require('node:worker_threads');
require('node:fs').readFile(__filename, () => parentPort.postMessage('read'));`)}, { eval: true }).once('message', () => exitSoon());`,
};

function runOnce(script) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--expose-gc', script], { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.resume();
    child.stderr.resume();
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve(signal || `exit ${code}`);
    });
  });
}

async function census(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-census-'));
  const script = path.join(dir, `${name}.js`);
  fs.writeFileSync(script, SCRIPTS[name]);
  const outcomes = {};
  let next = 0;
  const lane = async () => {
    while (next < runs) {
      next += 1;
      const outcome = await runOnce(script);
      outcomes[outcome] = (outcomes[outcome] || 0) + 1;
    }
  };
  await Promise.all(Array.from({ length: jobs }, lane));
  fs.rmSync(dir, { recursive: true, force: true });
  return outcomes;
}

(async () => {
  for (const name of variants.length > 0 ? variants : ['listening']) {
    if (!SCRIPTS[name]) throw new Error(`unknown variant ${name}: ${Object.keys(SCRIPTS).join(', ')}`);
    const outcomes = await census(name);
    const signals = Object.entries(outcomes)
      .filter(([outcome]) => !outcome.startsWith('exit '))
      .reduce((sum, [, count]) => sum + count, 0);
    console.log(`node ${process.version} ${name}: ${signals} signals in ${runs} runs ${JSON.stringify(outcomes)}`);
  }
})();
