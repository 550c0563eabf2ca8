'use strict';
// Shared by the sanitizer scripts: builds the add-on, the unit tests and the
// fake backends with extra compiler flags into a folder of their own
// (build-<name>/), never touching build/Release or build-test/, and runs the
// tests from there with a sanitizer runtime preloaded into node only.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function step(title, command, args, options = {}) {
  console.log(`\n== ${title}`);
  const started = Date.now();
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  if (result.status !== 0) {
    console.error(`korvane: "${title}" failed (${result.signal || `exit ${result.status}`}) after ${seconds} s`);
    return false;
  }
  console.log(`== ${title}: ${seconds} s`);
  return true;
}

/** A fresh copy of the package's sources in `dir`, sharing node_modules. */
function scratchCopy(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  // node-gyp builds in the copy's own build/, and the JS tests there load
  // the add-on from it.
  for (const name of fs.readdirSync(root)) {
    if (name === '.git' || name === 'node_modules' || name === 'build' || name.startsWith('build-')) continue;
    fs.cpSync(path.join(root, name), path.join(dir, name), { recursive: true });
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'));
}

/**
 * Builds <out>/tree/build/Release/Korvane.node and, in <out>/test, the unit
 * tests and fake backends with `cxx` (and its C compiler), all with `flags`
 * added to compiling and linking.
 * Returns the paths, or null when a step failed.
 */
function buildAll(out, { cxx, flags }) {
  const cc = cxx.replace(/g\+\+/, 'gcc').replace(/clang\+\+/, 'clang');
  const tree = path.join(out, 'tree');
  const testBuild = path.join(out, 'test');
  scratchCopy(tree);
  const env = { ...process.env, CC: cc, CXX: cxx, CXXFLAGS: flags, CFLAGS: flags, LDFLAGS: flags };
  if (!step(`build the add-on (${flags})`, process.execPath, ['scripts/build.js', 'rebuild'], { cwd: tree, env })) return null;
  const cmakeFlags = [
    `-DCMAKE_C_COMPILER=${cc}`,
    `-DCMAKE_CXX_COMPILER=${cxx}`,
    `-DCMAKE_CXX_FLAGS=${flags}`,
    `-DCMAKE_C_FLAGS=${flags}`,
    `-DCMAKE_EXE_LINKER_FLAGS=${flags}`,
    `-DCMAKE_SHARED_LINKER_FLAGS=${flags}`,
  ];
  if (!step('configure the test build', 'cmake', ['-S', path.join(tree, 'test'), '-B', testBuild, ...cmakeFlags])) return null;
  if (!step('build unit tests and fake backends', 'cmake', ['--build', testBuild, '--parallel'])) return null;
  return { tree, testBuild, unitTests: path.join(testBuild, 'korvane_unit_tests'), backends: path.join(testBuild, 'backends') };
}

/** The runtime library a compiler links for a sanitizer, e.g. libasan.so. */
function runtimeOf(cxx, name) {
  const result = spawnSync(cxx, [`-print-file-name=${name}`], { encoding: 'utf8' });
  const file = (result.stdout || '').trim();
  if (!file || !path.isAbsolute(file) || !fs.existsSync(file)) {
    throw new Error(`${cxx} does not know ${name}`);
  }
  return fs.realpathSync(file);
}

/** Runs node's test runner on `files` inside the scratch tree with `env`. */
function runJsTests(title, built, files, env) {
  return step(title, process.execPath, ['--test', '--test-concurrency=2', ...files], {
    cwd: built.tree,
    env: { ...process.env, KORVANE_TEST_BACKENDS: built.backends, ...env },
  });
}

/** An emptied folder out/reports; returns the log_path prefix <folder>/name. */
function freshReportPrefix(out, name) {
  const reports = path.join(out, 'reports');
  fs.rmSync(reports, { recursive: true, force: true });
  fs.mkdirSync(reports);
  return path.join(reports, name);
}

/** Sanitizer reports written through log_path=<prefix>: one file per process. */
function reportFiles(prefix) {
  const dir = path.dirname(prefix);
  const base = path.basename(prefix);
  if (!fs.existsSync(dir)) return [];
  return fs
    .readdirSync(dir)
    .filter((name) => name.startsWith(`${base}.`))
    .map((name) => path.join(dir, name));
}

// A frame of our own code: a source file of the add-on (NAN's inline code
// included), of a fake backend or of the unit tests. All of it is built
// with -g, so a frame of it without a source line is a stale address (a
// library closed before the report), not ours.
const OWN_FRAME = /\/src\/(?:[a-z]+\/)?[A-Za-z_]+\.(cc|h):|\/test\/(native|fixtures)\/[^ ]+:\d|node_modules\/nan\/nan[a-z_]*\.h:/;
// Frames of the sanitizer runtime and the C and C++ libraries.
const RUNTIME_FRAME = /libsanitizer|lib(asan|ubsan|tsan)\.so|\/libc\.so|\/libstdc\+\+\.so|\/libgcc_s\.so|\/libm\.so/;

/**
 * Splits a sanitizer report into its stanzas (one per error or leak; a leak
 * ends at a blank line, an error at its SUMMARY) and
 * sorts them by whose code made them: ours when the first frame outside the
 * runtime libraries is ours. An allocation that V8 makes while running a
 * callback of ours is V8's.
 */
function splitReports(text, stanzaStart, { endAtBlank = true } = {}) {
  const stanzas = [];
  let current = null;
  for (const line of text.split('\n')) {
    if (stanzaStart.test(line)) {
      current = [line];
      stanzas.push(current);
    } else if (current) {
      if (/^SUMMARY:/.test(line) || (endAtBlank && line.trim() === '')) {
        if (current.length > 1) current = null;
      } else {
        current.push(line);
      }
    }
  }
  const ours = [];
  const theirs = [];
  for (const stanza of stanzas) (stacks(stanza).some(madeByUs) ? ours : theirs).push(stanza.join('\n'));
  return { ours, theirs };
}

/** The stacks ("#0 ...", "#1 ...") in a stanza's lines. */
function stacks(lines) {
  const found = [];
  for (const line of lines) {
    if (/^\s+#0 /.test(line)) found.push([line]);
    else if (/^\s+#\d+ /.test(line) && found.length > 0) found[found.length - 1].push(line);
  }
  return found;
}

/** Whether the first frame outside the runtime libraries is ours. */
function madeByUs(frames) {
  const first = frames.find((l) => !RUNTIME_FRAME.test(l));
  return first !== undefined && OWN_FRAME.test(first);
}

module.exports = { root, step, buildAll, runtimeOf, runJsTests, freshReportPrefix, reportFiles, splitReports, stacks, madeByUs };
