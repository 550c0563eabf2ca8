'use strict';
// `npm test`: builds the add-on and the test-only native code, then runs the
// native unit tests and the JS integration tests.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { runNodeGyp } = require('./build.js');

const root = path.resolve(__dirname, '..');
const testBuild = path.join(root, 'build-test');

const USAGE = `usage: npm test  (node scripts/test.js)
  Builds Korvane.node (build/) and the test tree (build-test/: the native unit
  tests and the fake backends), then runs the native unit tests, the types
  check of test/types/ with each TypeScript of the devDependencies, a 30 s
  fuzz pass of the UTF-8 conversions (skipped without clang 14) and the JS
  integration tests of test/js/, once over each build (NAN, then Node-API).
  About 3 minutes; it takes no arguments.
  One JS file alone, after one npm test:
    KORVANE_TEST_BACKENDS=$PWD/build-test/backends node --test test/js/<file>
  (with KORVANE_BINDING=napi, over the Node-API build)
  The other passes (every Node line, the packed tarball, stress, sanitizers,
  valgrind): docs/layout.md.`;

const argv = process.argv.slice(2);
if (argv.length > 0) {
  const help = argv.every((arg) => arg === '--help' || arg === '-h');
  (help ? console.log : console.error)(help ? USAGE : `korvane: unknown argument ${argv.find((arg) => arg !== '--help' && arg !== '-h')}\n${USAGE}`);
  process.exit(help ? 0 : 2);
}

function step(title, command, args, options = {}) {
  console.log(`\n== ${title}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.status !== 0) {
    console.error(`korvane: "${title}" failed (${result.signal || `exit ${result.status}`})`);
    process.exit(1);
  }
}

// A fresh clone may run `npm test` first (or an older checkout lack a newer
// devDependency): bring the dependencies in.
// The types check runs with each TypeScript the devDependencies hold: the
// current line ("typescript") and the 5.9 line still in wide use.
const tscs = ['typescript', 'typescript-5.9'].map((name) => path.join(root, 'node_modules', name, 'bin', 'tsc'));
if (![path.join(root, 'node_modules', 'nan', 'nan.h'), ...tscs, path.join(root, 'node_modules', '@types', 'node')].every((file) => fs.existsSync(file))) {
  const npm = process.env.npm_execpath;
  step('install dependencies', npm ? process.execPath : 'npm', npm ? [npm, 'install'] : ['install']);
}

console.log('\n== build the add-on');
if (!fs.existsSync(path.join(root, 'build', 'config.gypi')) && runNodeGyp(['configure'], { cwd: root }) !== 0) {
  process.exit(1);
}
if (runNodeGyp(['build'], { cwd: root }) !== 0) process.exit(1);

step('configure the test build', 'cmake', ['-S', 'test', '-B', testBuild]);
step('build unit tests and fake backends', 'cmake', ['--build', testBuild, '--parallel']);
step('native unit tests', path.join(testBuild, 'korvane_unit_tests'), []);
step('the host-facing share of src/ and the layers', process.execPath, ['scripts/host-share.js']);
// The declarations: test/types/ must compile, and its lines marked
// @ts-expect-error must not, with each TypeScript and each lib.
for (const tsc of tscs) {
  const version = JSON.parse(fs.readFileSync(path.join(path.dirname(path.dirname(tsc)), 'package.json'), 'utf8')).version;
  for (const config of ['tsconfig.json', 'tsconfig.esnext.json']) {
    step(`type declarations (TypeScript ${version}, tsc --strict -p test/types/${config})`, process.execPath, [tsc, '--strict', '-p', path.join('test', 'types', config)]);
  }
}
step('fuzz the UTF-8 conversions', process.execPath, ['scripts/fuzz.js', '--if-available', '30']);
// Named one by one: Node 22 and 24 take each argument of --test as a file or
// glob, not as a folder to search.
const jsTests = fs.readdirSync(path.join(root, 'test', 'js')).filter((name) => name.endsWith('.test.js')).sort();
const jsArgs = ['--test', '--test-concurrency=2', ...jsTests.map((name) => path.join('test', 'js', name))];
// The package's own choice first: the NAN build, built for this Node.
const { KORVANE_BINDING: _chosen, ...jsEnv } = { ...process.env, KORVANE_TEST_BACKENDS: path.join(testBuild, 'backends') };
step('JS integration tests', process.execPath, jsArgs, { env: jsEnv });
// Again over the Node-API build, the one Bun, Deno and Electron load.
step('JS integration tests, the Node-API build', process.execPath, jsArgs, { env: { ...jsEnv, KORVANE_BINDING: 'napi' } });
