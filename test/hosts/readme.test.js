'use strict';
// The README's programs on each host with the Node-API build, taken from the
// Markdown and run as written in an application folder of its own: the
// package installed in node_modules/korvane, the example backend in ./backend, the
// host's executable in bin/ (so the log lands in bin/logs), no arguments.
// The TypeScript program runs as tsc emits it (main.mjs); its type check is
// `npm test`'s.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { backendDir, hostExecutable, linkOrCopy, parseLog, repo } = require('../js/harness');
const { readmePrograms, readmeTypeScript, resultLines, EXPECTED_LINES } = require('../../scripts/readme-example.js');
const { hosts, everyRun } = require('./hosts');

const README = path.join(repo, 'README.md');
const typescript = readmeTypeScript(README);
const PROGRAMS = [
  ...readmePrograms(README),
  {
    name: 'TypeScript, as emitted',
    file: typescript.emitted,
    source: require('typescript-5.9').transpileModule(typescript.source, {
      compilerOptions: { module: 'esnext', target: 'es2022' },
    }).outputText,
  },
];

// The package as npm installs it: its own files, its builds, and its one
// dependency at run time beside it. Not a link to this clone: Deno takes a
// .js file outside node_modules whose package.json names no "type" for an
// ES module, so index.mjs could not import index.js there.
function installPackage(modules) {
  const into = path.join(modules, 'korvane');
  for (const file of ['package.json', 'index.js', 'index.mjs', 'lib']) {
    fs.cpSync(path.join(repo, file), path.join(into, file), { recursive: true });
  }
  fs.mkdirSync(path.join(into, 'build', 'Release'), { recursive: true });
  for (const file of fs.readdirSync(path.join(repo, 'build', 'Release')).filter((name) => name.endsWith('.node'))) {
    fs.copyFileSync(path.join(repo, 'build', 'Release', file), path.join(into, 'build', 'Release', file));
  }
  fs.cpSync(path.dirname(require.resolve('node-gyp-build/package.json', { paths: [repo] })), path.join(modules, 'node-gyp-build'), {
    recursive: true,
  });
}

/** Runs `program` with `host` in a fresh application folder: { code, signal, stdout, stderr, log, dir }. */
function runProgram(host, program) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-readme-'));
  installPackage(path.join(dir, 'node_modules'));
  fs.symlinkSync(backendDir('example'), path.join(dir, 'backend'));
  // The application's own package.json, as npm leaves it. Deno resolves a
  // bare import from node_modules only for a dependency named there, and
  // takes a .js file for CommonJS only when it says "type": "commonjs".
  const application = { dependencies: { korvane: '*' }, ...(host.commonjsNeedsType ? { type: 'commonjs' } : {}) };
  fs.writeFileSync(path.join(dir, 'package.json'), `${JSON.stringify(application, null, 2)}\n`);
  fs.mkdirSync(path.join(dir, 'bin'));
  const shared = hostExecutable(host);
  const exe = path.join(dir, 'bin', path.basename(shared));
  linkOrCopy(shared, exe);
  fs.writeFileSync(path.join(dir, program.file), program.source);
  return new Promise((resolve) => {
    const child = spawn(exe, host.args(program.file), { cwd: dir, env: { ...process.env, KORVANE_LOG_DIR: '', ...host.env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const logFile = path.join(dir, 'bin', 'logs', 'addon.log');
      const log = fs.existsSync(logFile) ? parseLog(fs.readFileSync(logFile, 'latin1')).map((line) => line.message) : [];
      fs.rmSync(dir, { recursive: true, force: true });
      resolve({ code, signal, stdout, stderr, log, dir });
    });
  });
}

for (const host of hosts()) {
  describe(host.label, { concurrency: 3 }, () => {
    for (const program of PROGRAMS) {
      test(`README's program (${program.name}, ${program.file}) prints what the README says`, () =>
        everyRun(async () => {
          const run = await runProgram(host, program);
          const story = `exit ${run.code} ${run.signal}\n${run.stdout}${run.stderr}\n${run.log.join('\n')}`;
          assert.deepEqual([run.code, run.signal, run.stderr], [0, null, ''], story);
          assert.deepEqual(resultLines(run.stdout), EXPECTED_LINES, story);
          const folder = path.join(run.dir, 'backend');
          assert.ok(run.log.includes(`dir path: ${folder}`), `the folder is made absolute\n${story}`);
          assert.ok(run.log.includes(`free ${folder}/libsarnwick.so`), `the loop's end stopped the listener and closed the library\n${story}`);
        }));
    }
  });
}
