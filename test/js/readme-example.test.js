'use strict';
// The README's first program, CommonJS and ES module, taken from the
// Markdown and run as written in an application folder of its own: the
// package under node_modules/korvane, the example backend in ./backend,
// `node app.js` with no arguments, as the README says.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { backendDir, parseLog, repo } = require('./harness');
const { readmePrograms, resultLines, EXPECTED_LINES } = require('../../scripts/readme-example.js');

const PROGRAMS = readmePrograms(path.join(repo, 'README.md'));

/** An application folder with the package, ./backend and a node of its own (so the log lands in bin/logs). */
function appFolder(backend) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-readme-'));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(repo, path.join(dir, 'node_modules', 'korvane'));
  fs.symlinkSync(backendDir(backend), path.join(dir, 'backend'));
  fs.mkdirSync(path.join(dir, 'bin'));
  const node = path.join(dir, 'bin', 'node');
  try {
    fs.linkSync(process.execPath, node);
  } catch {
    fs.copyFileSync(process.execPath, node);
    fs.chmodSync(node, 0o755);
  }
  return { dir, node };
}

function runProgram(program, args = [], { backend = 'example', env = {}, before = () => {} } = {}) {
  const app = appFolder(backend);
  fs.writeFileSync(path.join(app.dir, program.file), program.source);
  before(app.dir);
  return new Promise((resolve) => {
    const child = spawn(app.node, [program.file, ...args], { cwd: app.dir, env: { ...process.env, KORVANE_LOG_DIR: '', ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const logFile = path.join(app.dir, 'bin', 'logs', 'addon.log');
      const log = fs.existsSync(logFile) ? parseLog(fs.readFileSync(logFile, 'latin1')).map((line) => line.message) : [];
      fs.rmSync(app.dir, { recursive: true, force: true });
      resolve({ code, signal, stdout, stderr, log, dir: app.dir });
    });
  });
}

for (const program of PROGRAMS) {
  test(`README's first program (${program.name}, ${program.file}) runs as written against the example backend`, async () => {
    const run = await runProgram(program);
    assert.deepEqual([run.code, run.signal, run.stderr], [0, null, ''], run.stdout);
    assert.deepEqual(resultLines(run.stdout), EXPECTED_LINES);
    const folder = path.join(run.dir, 'backend');
    assert.ok(run.log.includes(`dir path: ${folder}`), `the folder is made absolute\n${run.log.join('\n')}`);
    assert.ok(run.log.includes(`free ${folder}/libsarnwick.so`), `the loop's end stopped the listener and closed the library\n${run.log.join('\n')}`);
  });
}

test("README's first program, given a folder without the backend, says so and points at the log", async () => {
  const run = await runProgram(PROGRAMS[0], ['no-backend-here']);
  const folder = path.join(run.dir, 'no-backend-here');
  assert.notEqual(run.code, 0, run.stdout);
  assert.equal(run.signal, null);
  assert.match(run.stderr, new RegExp(folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.ok(
    run.log.includes(`Load failed ${folder}/libsarnwick.so: cannot open shared object file: No such file or directory`),
    run.log.join('\n'),
  );
});

// A backend that never answers the two calls: after its 5 s each program
// names the log this process writes, or says it writes none.
for (const program of PROGRAMS) {
  test(`README's first program (${program.name}) without results names the log it writes`, async () => {
    const run = await runProgram(program, [], { backend: 'ok' });
    assert.equal(run.code, 1, run.stderr);
    const logFile = path.join(run.dir, 'bin', 'logs', 'addon.log');
    assert.ok(run.stderr.trimEnd().endsWith(program.file === 'app.js' ? `the log says why: ${logFile}` : `see ${logFile}`), run.stderr);
    assert.ok(run.log.includes('addon stopped listen '), run.log.join('\n'));
  });

  test(`README's first program (${program.name}) without results and without a log says it writes none`, async () => {
    const run = await runProgram(program, [], {
      backend: 'ok',
      before: (dir) => fs.writeFileSync(path.join(dir, 'a-file'), 'x'),
      env: { KORVANE_LOG_DIR: path.join('a-file', 'logs') },
    });
    assert.equal(run.code, 1, run.stderr);
    assert.match(run.stderr, /KORVANE_LOG_UNWRITABLE/);
    assert.ok(run.stderr.trimEnd().endsWith('this process writes no log'), run.stderr);
  });
}
