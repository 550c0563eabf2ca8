'use strict';
// `npm run asan [test files]`: the add-on, the fake backends and the unit tests built with
// AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/; the unit
// tests run as built, the whole JS suite runs with the runtimes preloaded
// into node (and nothing else). Any sanitizer error fails the run, and so
// does a leak with a frame of our own code; Node's own leaks are counted and
// shown, not failed on.
const fs = require('node:fs');
const path = require('node:path');
const { root, step, buildAll, runtimeOf, runJsTests, freshReportPrefix, reportFiles, splitReports } = require('./sanitizer-build');

const out = path.join(root, 'build-asan');
const cxx = process.env.KORVANE_ASAN_CXX || 'g++';
const flags = '-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g -O1';
const suppressions = path.join(root, 'test', 'sanitizers', 'lsan.supp');

// Arguments: JS test files to run instead of the whole of test/js/.
const jsFiles = process.argv.length > 2 ? process.argv.slice(2) : ['test/js/'];

const started = Date.now();
const built = buildAll(out, { cxx, flags });
if (!built) process.exit(1);

const prefix = freshReportPrefix(out, 'asan');
// Reports go to files, so that the tests see the output they expect; a
// leak does not change an exit code (the counting below decides).
const env = {
  ASAN_OPTIONS: `log_path=${prefix}:detect_leaks=1:leak_check_at_exit=1:exitcode=1`,
  LSAN_OPTIONS: `suppressions=${suppressions}:exitcode=0:print_suppressions=0`,
  UBSAN_OPTIONS: `log_path=${prefix}:print_stacktrace=1:halt_on_error=1`,
};

let ok = step('native unit tests (ASan, UBSan)', built.unitTests, [], { env: { ...process.env, ...env } });

const preload = [runtimeOf(cxx, 'libasan.so'), runtimeOf(cxx, 'libubsan.so')];
if (cxx.includes('clang')) preload.splice(1);
ok =
  runJsTests('JS integration tests (ASan, UBSan preloaded into node)', built, jsFiles, {
    ...env,
    LD_PRELOAD: preload.join(':'),
    KORVANE_SLOWDOWN: '3',
  }) && ok;

// Errors of any origin fail; leaks only when a frame is ours.
let errors = 0;
let ownLeaks = 0;
let otherLeaks = 0;
const files = reportFiles(prefix);
for (const file of files) {
  const text = fs.readFileSync(file, 'utf8');
  const errorStanzas = splitReports(text, /^(==\d+==ERROR: AddressSanitizer|.*runtime error:)/, { endAtBlank: false });
  const leaks = splitReports(text, /^(Direct|Indirect) leak of/);
  errors += errorStanzas.ours.length + errorStanzas.theirs.length;
  for (const s of [...errorStanzas.ours, ...errorStanzas.theirs]) console.error(`\n${file}:\n${s}`);
  ownLeaks += leaks.ours.length;
  otherLeaks += leaks.theirs.length;
  for (const s of leaks.ours) console.error(`\n${file}: leak in our code:\n${s}`);
}
console.log(`\n== ASan/UBSan: ${files.length} processes reported; ${errors} errors, ${ownLeaks} leaks in our code, ` +
  `${otherLeaks} leaks of Node's own (not counted); ${((Date.now() - started) / 1000).toFixed(0)} s in all`);
if (!ok || errors > 0 || ownLeaks > 0) process.exit(1);
