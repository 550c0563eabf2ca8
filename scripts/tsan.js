'use strict';
// `npm run tsan [test files]`: the add-on, the fake backends and the unit
// tests built with ThreadSanitizer into build-tsan/. The unit tests run as
// built (among them the backend caller driven from two threads); the JS
// stress, Worker, fault, bound, stop, delivery and large-result scenarios run with the TSan runtime preloaded
// into node, at the "tsan" counts. Node itself is not instrumented, so its
// own races go unseen; every report that names a frame of ours fails.
const fs = require('node:fs');
const path = require('node:path');
const { root, step, buildAll, runtimeOf, runJsTests, freshReportPrefix, reportFiles, splitReports } = require('./sanitizer-build');

const out = path.join(root, 'build-tsan');
const cxx = process.env.KORVANE_TSAN_CXX || 'g++';
const flags = '-fsanitize=thread -g -O1';
const jsFiles =
  process.argv.length > 2
    ? process.argv.slice(2)
    : ['test/js/stress-cycles.test.js', 'test/js/stress-burst.test.js', 'test/js/stress-regfail.test.js',
      'test/js/stress-exit.test.js', 'test/js/stress-pool.test.js', 'test/js/worker.test.js',
      'test/js/reliability-faults.test.js', 'test/js/exit-threaded.test.js', 'test/js/bound.test.js',
      'test/js/async-stop.test.js', 'test/js/listener-api.test.js', 'test/js/delivery.test.js',
      'test/js/large-results.test.js'];

const started = Date.now();
const built = buildAll(out, { cxx, flags });
if (!built) process.exit(1);

const prefix = freshReportPrefix(out, 'tsan');
const suppressions = path.join(root, 'test', 'sanitizers', 'tsan.supp');
// Reports go to files and leave exit codes alone: Node's own (false) races
// must not fail a test; the counting below decides.
const env = {
  TSAN_OPTIONS: `log_path=${prefix}:exitcode=0:second_deadlock_stack=1:history_size=4:suppressions=${suppressions}`,
};

let ok = step('native unit tests (TSan)', built.unitTests, [], { env: { ...process.env, ...env } });
ok =
  runJsTests('JS stress, Worker and fault scenarios (TSan preloaded into node)', built, jsFiles, {
    ...env,
    LD_PRELOAD: runtimeOf(cxx, 'libtsan.so'),
    KORVANE_STRESS: process.env.KORVANE_STRESS || 'tsan',
    KORVANE_SLOWDOWN: '5',
  }) && ok;

let ours = 0;
let theirs = 0;
const files = reportFiles(prefix);
for (const file of files) {
  const text = fs.readFileSync(file, 'utf8');
  // A race has two stacks (or more): it is ours when one of them is.
  const { ours: mine, theirs: other } = splitReports(text, /^WARNING: ThreadSanitizer/, { endAtBlank: false });
  ours += mine.length;
  theirs += other.length;
  for (const stanza of mine) console.error(`\n${file}:\n${stanza}`);
}
console.log(`\n== TSan: ${files.length} processes reported; ${ours} reports on our code, ${theirs} on Node's own; ` +
  `${((Date.now() - started) / 1000).toFixed(0)} s in all`);
if (!ok || ours > 0) process.exit(1);
