'use strict';
// `npm run stress [test files]`: the stress and Worker scenarios at their
// full counts (10,000 start/stop cycles, a burst of 1,000,000 results, 200
// runs of each exit path with a threaded backend, ...),
// against the normal build. Takes several minutes: every real stop waits at
// least 30 ms, so the cycles alone take more than five.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { runNodeGyp } = require('./build.js');

const root = path.resolve(__dirname, '..');
const testBuild = path.join(root, 'build-test');

function must(ok, what) {
  if (!ok) {
    console.error(`korvane: ${what} failed`);
    process.exit(1);
  }
}

const started = Date.now();
if (!fs.existsSync(path.join(root, 'build', 'config.gypi'))) must(runNodeGyp(['configure'], { cwd: root }) === 0, 'configuring the add-on');
must(runNodeGyp(['build'], { cwd: root }) === 0, 'building the add-on');
must(spawnSync('cmake', ['-S', 'test', '-B', testBuild], { cwd: root, stdio: 'inherit' }).status === 0, 'configuring the test build');
must(spawnSync('cmake', ['--build', testBuild, '--parallel'], { cwd: root, stdio: 'inherit' }).status === 0, 'building the fake backends');

const jsDir = path.join(root, 'test', 'js');
const files =
  process.argv.length > 2
    ? process.argv.slice(2)
    : fs
        .readdirSync(jsDir)
        .filter((name) => /^stress-.*\.test\.js$/.test(name) || ['worker.test.js', 'exit-threaded.test.js'].includes(name))
        .map((name) => path.join('test', 'js', name));
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=2', ...files], {
  cwd: root,
  stdio: 'inherit',
  env: { ...process.env, KORVANE_STRESS: 'full', KORVANE_TEST_BACKENDS: path.join(testBuild, 'backends') },
});
console.log(`== stress (full counts): ${((Date.now() - started) / 1000).toFixed(0)} s`);
process.exit(run.status === 0 ? 0 : 1);
