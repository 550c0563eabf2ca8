'use strict';
// Runs one scenario in a fresh child process whose executable is a hard
// link (or copy) of the running node, or of another host (Bun, Deno), in a
// temporary folder, so that the scenario's addon.log lands in
// <folder>/logs/addon.log and every scenario starts with fresh module state.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const repo = path.resolve(__dirname, '..', '..');
const backends = process.env.KORVANE_TEST_BACKENDS || path.join(repo, 'build-test', 'backends');

let root;
function tmpRoot() {
  if (!root) {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-js-'));
    fs.copyFileSync(process.execPath, path.join(root, 'node'));
    fs.chmodSync(path.join(root, 'node'), 0o755);
    process.on('exit', () => fs.rmSync(root, { recursive: true, force: true }));
  }
  return root;
}

/** `file` at `to`: a hard link, or a copy where the two folders' file systems differ. */
function linkOrCopy(file, to) {
  try {
    fs.linkSync(file, to);
  } catch {
    fs.copyFileSync(file, to);
    fs.chmodSync(to, 0o755);
  }
}

// A host's executable is copied into the run's root once (Bun and Deno are
// 100 MB and more), under its own name, which Bun reads; each scenario gets
// a hard link of that copy. A host already `copied` for the whole pass is
// linked from where it is.
const hostCopies = new Map();
function hostExecutable(host) {
  if (!host) return path.join(tmpRoot(), 'node');
  if (host.copied) return host.exe;
  if (!hostCopies.has(host.exe)) {
    const dir = fs.mkdtempSync(path.join(tmpRoot(), `${host.name}-`));
    const copy = path.join(dir, path.basename(host.exe));
    fs.copyFileSync(host.exe, copy);
    fs.chmodSync(copy, 0o755);
    hostCopies.set(host.exe, copy);
  }
  return hostCopies.get(host.exe);
}

/**
 * The Korvane.node that `require(repo)` loads in this run, as a fresh process
 * with this environment maps it: the NAN build or the Node-API one, as
 * KORVANE_BINDING and the host choose, from the folder KORVANE_PREBUILD
 * names (set by `npm run test:node-lines` to the running line's build).
 * `binding` ('nan', 'napi') asks for one build, as KORVANE_BINDING does.
 */
const loadedFiles = new Map();
function addonFile(binding = process.env.KORVANE_BINDING) {
  const env = { ...process.env };
  delete env.KORVANE_BINDING;
  if (binding !== undefined) env.KORVANE_BINDING = binding;
  const key = JSON.stringify([binding, process.env.KORVANE_PREBUILD, process.env.PREBUILDS_ONLY]);
  if (!loadedFiles.has(key)) {
    const probe = `require(${JSON.stringify(repo)});
const mapped = require('node:fs').readFileSync('/proc/self/maps', 'utf8').split('\\n').map((line) => line.slice(line.indexOf('/'))).filter((file) => file.endsWith('.node'));
process.stdout.write(JSON.stringify([...new Set(mapped)]));`;
    const run = spawnSync(process.execPath, ['-e', probe], { encoding: 'utf8', env });
    const files = run.status === 0 ? JSON.parse(run.stdout) : null;
    if (!files || files.length !== 1) throw new Error(`require(${repo}) does not map one .node file: exit ${run.status}\n${run.stdout}${run.stderr}`);
    loadedFiles.set(key, files[0]);
  }
  return loadedFiles.get(key);
}

/**
 * The build `require(repo)` loads in this run: 'napi' when KORVANE_BINDING
 * says so, else the NAN build, which the package takes on Node wherever it
 * is built for the running ABI (as it is for every run of the suite).
 * Where the two differ by design (the NAN build's exit hooks and pool
 * thread, the Node-API build's listener thread), rows expect each its own.
 */
const BINDING = process.env.KORVANE_BINDING === 'napi' ? 'napi' : 'nan';

/** Folder of a fake backend variant (see test/CMakeLists.txt). */
function backendDir(name) {
  return path.join(backends, name);
}

/** The lines of an addon.log: { time, message } each, without CR LF. */
function parseLog(text) {
  if (!text) return [];
  if (!text.endsWith('\r\n')) throw new Error(`log does not end in CR LF: ${JSON.stringify(text.slice(-40))}`);
  return text
    .slice(0, -2)
    .split('\r\n')
    .map((line) => {
      const match = /^\[Addon\]([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4})\t([\s\S]*)$/.exec(line);
      if (!match) throw new Error(`malformed log line: ${JSON.stringify(line)}`);
      return { time: match[1], message: match[2] };
    });
}

/**
 * Runs `source` as a script in a fresh process. The script sees `korvane`
 * (the package), `BACKENDS` (the fake backends' folder), `backend(name)` and
 * `HERE` (its own folder). Resolves with the exit code, signal, output, the
 * log's messages and the fake backend's trace lines.
 *
 * `host` runs it with another executable than the running node:
 * { name, exe, copied, args(script) (the arguments that run a script,
 * default [script]), ext (the script's extension, default '.js'), env }.
 */
function runScenario(source, { env = {}, timeoutMs = 20000, args = [], preamble = true, host = null } = {}) {
  const dir = fs.mkdtempSync(path.join(tmpRoot(), 's-'));
  const shared = hostExecutable(host);
  const exe = path.join(dir, path.basename(shared));
  linkOrCopy(shared, exe);
  const head = preamble
    ? `'use strict';
const korvane = require(${JSON.stringify(repo)});
const BACKENDS = ${JSON.stringify(backends)};
const HERE = ${JSON.stringify(dir)};
const backend = (name) => require('node:path').join(BACKENDS, name);
`
    : '';
  const script = path.join(dir, `scenario${(host && host.ext) || '.js'}`);
  fs.writeFileSync(script, head + source);
  const trace = path.join(dir, 'trace.txt');
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(exe, [...(host && host.args ? host.args(script) : [script]), ...args], {
      cwd: dir,
      // A KORVANE_LOG_DIR of the caller's would move the log away from HERE.
      env: { ...process.env, KORVANE_FAKE_TRACE: trace, KORVANE_LOG_DIR: '', ...(host && host.env), ...env },
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const logFile = path.join(dir, 'logs', 'addon.log');
      const logText = fs.existsSync(logFile) ? fs.readFileSync(logFile, 'latin1') : '';
      const traceText = fs.existsSync(trace) ? fs.readFileSync(trace, 'utf8') : '';
      resolve({
        code,
        signal,
        timedOut,
        elapsedMs: Date.now() - started,
        stdout,
        stderr,
        dir,
        logText,
        log: parseLog(logText).map((line) => line.message),
        logLines: parseLog(logText),
        trace: traceText ? traceText.trimEnd().split('\n') : [],
      });
    });
  });
}

/** A UTF-8 text as it stands in `run.log`, which holds the log's bytes one per character. */
function inLog(text) {
  return Buffer.from(text, 'utf8').toString('latin1');
}

/** A message as the log writes it: at most 1,022 bytes. */
function cutForLog(text) {
  return inLog(text).slice(0, 1022);
}

/** The scenario's stdout, one JSON value a line. */
function jsonLines(run) {
  return run.stdout
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => JSON.parse(line));
}

/**
 * Asserts that `lines` is exactly `first` and `second` merged, each in its
 * own order: for lines written by two threads whose relative order is free.
 * `second` must not begin before `first[after]` and must be complete before
 * `first[before]` (indexes into `first`).
 */
function assertInterleaved(lines, first, second, { after = -1, before = first.length } = {}) {
  let i = 0;
  let j = 0;
  for (const [at, line] of lines.entries()) {
    if (i < first.length && line === first[i]) {
      if (i === before && j < second.length) {
        assert.fail(`line ${at} ${JSON.stringify(line)} comes before ${JSON.stringify(second[j])}\n${lines.join('\n')}`);
      }
      i += 1;
    } else if (j < second.length && line === second[j]) {
      if (i <= after) {
        assert.fail(`line ${at} ${JSON.stringify(line)} comes before ${JSON.stringify(first[after])}\n${lines.join('\n')}`);
      }
      j += 1;
    } else {
      assert.fail(`unexpected line ${at} ${JSON.stringify(line)}\n${lines.join('\n')}`);
    }
  }
  assert.equal(i, first.length, `missing ${JSON.stringify(first[i])}\n${lines.join('\n')}`);
  assert.equal(j, second.length, `missing ${JSON.stringify(second[j])}\n${lines.join('\n')}`);
}

module.exports = { BINDING, runScenario, hostExecutable, linkOrCopy, backendDir, addonFile, parseLog, backends, repo, inLog, cutForLog, jsonLines, assertInterleaved };
