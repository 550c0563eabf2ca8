'use strict';
// What loading the add-on gives and what it leaves alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, jsonLines, repo } = require('./harness');

const NAMES = ['StartListenToResult', 'CallAsyncFunction', 'StopListenToResult'];
// The package adds the listen() surface after the add-on's three functions.
const PACKAGE_NAMES = [...NAMES, 'listen', 'call', 'Listener'];
const RELEASE = path.join(repo, 'build', 'Release', 'Korvane.node');

// Prints the own keys of `expr`'s value with the type and declared length of each.
const describeExports = (expr) => `
const loaded = ${expr};
console.log(JSON.stringify(Reflect.ownKeys(loaded).map((key) => [String(key), typeof loaded[key], loaded[key].length])));
`;

const expected = NAMES.map((name) => [name, 'function', 0]);

for (const [how, expr, exports] of [
  [
    'through the package, the three functions first, then the listen() surface',
    'korvane',
    [...expected, ['listen', 'function', 1], ['call', 'function', 3], ['Listener', 'function', 1]],
  ],
  ['from the .node file, exactly the three functions', `require(${JSON.stringify(RELEASE)})`, expected],
]) {
  test(`loaded ${how}, in order`, async () => {
    const run = await runScenario(describeExports(expr));
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(jsonLines(run), [exports]);
  });
}

test('the package hands out the add-on\'s own functions', async () => {
  const run = await runScenario(`
const direct = require(${JSON.stringify(RELEASE)});
console.log(JSON.stringify(${JSON.stringify(NAMES)}.map((name) => korvane[name] === direct[name])));
`);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [[true, true, true]]);
});

// The loader is copied into <HERE>/pkg with the build folders each case asks for.
const loaderCase = (setup) => `
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const HERE = __dirname;
const pkg = path.join(HERE, 'pkg');
fs.mkdirSync(pkg);
fs.copyFileSync(${JSON.stringify(path.join(repo, 'index.js'))}, path.join(pkg, 'index.js'));
fs.mkdirSync(path.join(pkg, 'lib'));
fs.copyFileSync(${JSON.stringify(path.join(repo, 'lib', 'listener.js'))}, path.join(pkg, 'lib', 'listener.js'));
const put = (type, from) => {
  fs.mkdirSync(path.join(pkg, 'build', type), { recursive: true });
  const to = path.join(pkg, 'build', type, 'Korvane.node');
  if (from === null) fs.writeFileSync(to, 'not a shared object');
  else fs.copyFileSync(from, to);
};
${setup}
try {
  const loaded = require(pkg);
  console.log(JSON.stringify({ keys: Object.keys(loaded) }));
} catch (error) {
  console.log(JSON.stringify({ code: error.code, message: error.message }));
}
`;

test('without a build the loader names both paths it tried', async () => {
  const run = await runScenario(loaderCase(''), { preamble: false });
  assert.equal(run.code, 0, run.stderr);
  const [outcome] = jsonLines(run);
  assert.equal(outcome.code, 'MODULE_NOT_FOUND');
  const pkg = path.join(run.dir, 'pkg');
  const release = path.join(pkg, 'build', 'Release', 'Korvane.node');
  const debug = path.join(pkg, 'build', 'Debug', 'Korvane.node');
  assert.ok(outcome.message.includes(release), outcome.message);
  assert.ok(outcome.message.includes(debug), outcome.message);
  assert.ok(outcome.message.indexOf(release) < outcome.message.indexOf(debug), outcome.message);
  assert.equal(run.logText, '');
});

test('with only a Debug build the loader takes it', async () => {
  const run = await runScenario(loaderCase(`put('Debug', ${JSON.stringify(RELEASE)});`), { preamble: false });
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [{ keys: PACKAGE_NAMES }]);
});

test('a Release build that does not load is reported, not passed over for Debug', async () => {
  const run = await runScenario(loaderCase(`put('Release', null); put('Debug', ${JSON.stringify(RELEASE)});`), {
    preamble: false,
  });
  assert.equal(run.code, 0, run.stderr);
  const [outcome] = jsonLines(run);
  assert.equal(outcome.keys, undefined, 'the broken Release build was skipped');
  assert.ok(outcome.message.includes(path.join(run.dir, 'pkg', 'build', 'Release', 'Korvane.node')), outcome.message);
  assert.doesNotMatch(outcome.message, /not built/);
});

test('loading writes no log line, keeps an old log and touches no backend', async () => {
  // A log left by an earlier process: the first log call would delete it.
  const stale = '[Addon]Mon Jan  1 00:00:00 2024\tfrom an earlier run\r\n';
  const run = await runScenario(
    `'use strict';
const fs = require('node:fs');
const path = require('node:path');
fs.mkdirSync(path.join(__dirname, 'logs'));
fs.writeFileSync(path.join(__dirname, 'logs', 'addon.log'), ${JSON.stringify(stale)});
const korvane = require(${JSON.stringify(repo)});
const maps = fs.readFileSync('/proc/self/maps', 'utf8');
console.log(JSON.stringify({ keys: Object.keys(korvane), backendMapped: maps.includes('libsarnwick') }));
`,
    { preamble: false },
  );
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [{ keys: PACKAGE_NAMES, backendMapped: false }]);
  assert.equal(run.logText, stale);
  assert.deepEqual(run.trace, []);
  assert.deepEqual(fs.readdirSync(path.join(run.dir, 'logs')), ['addon.log']);
});
