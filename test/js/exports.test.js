'use strict';
// What loading the add-on gives and what it leaves alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, jsonLines, repo, backends, addonFile, BINDING } = require('./harness');

const NAMES = ['StartListenToResult', 'CallAsyncFunction', 'StopListenToResult'];
// The package adds the listen() surface after the add-on's three functions,
// then the name of the build it loaded.
const PACKAGE_NAMES = [...NAMES, 'listen', 'call', 'Listener', 'KorvaneError', 'binding'];
// The build this run loads (build/Release, or the line's own build under
// `npm run test:node-lines`), and a module built as for ABI 1 (test/CMakeLists.txt).
const RELEASE = addonFile();
const FOREIGN = path.join(backends, '..', 'modules', 'foreign_abi.node');
const PREBUILD = path.join('prebuilds', `${process.platform}-${process.arch}`, `node.abi${process.versions.modules}.glibc.node`);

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
    [...expected, ['listen', 'function', 1], ['call', 'function', 3], ['Listener', 'function', 1], ['KorvaneError', 'function', 2], ['binding', 'string', BINDING.length]],
  ],
  [
    'from the .node file, the three functions first, then the surface\'s native support',
    `require(${JSON.stringify(RELEASE)})`,
    [
      ...expected,
      ['CallAsyncFunctionWithStatus', 'function', 0],
      ['StartListenToResultWithFaults', 'function', 0],
      ['TakeLogFailure', 'function', 0],
      ['WriteLogLine', 'function', 0],
      ['LogFile', 'function', 0],
      // The listener's figures, which lib/listener.js reads.
      ['Figures', 'object', null],
    ],
  ],
]) {
  test(`loaded ${how}, in order`, async () => {
    const run = await runScenario(describeExports(expr));
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(jsonLines(run), [exports]);
  });
}

// The package by its name, as an application sees it: a link to this clone
// in <HERE>/node_modules/korvane.
const byName = (source) => `'use strict';
const fs = require('node:fs');
const path = require('node:path');
fs.mkdirSync(path.join(__dirname, 'node_modules'));
fs.symlinkSync(${JSON.stringify(repo)}, path.join(__dirname, 'node_modules', 'korvane'));
${source}
`;

test('import gives every export by name, the same functions as require, and the module as default', async () => {
  const run = await runScenario(
    byName(`
const required = require('korvane');
import('korvane').then((imported) => {
  const names = Object.keys(imported).filter((name) => name !== 'default').sort();
  console.log(JSON.stringify({
    names,
    same: Object.keys(required).every((name) => imported[name] === required[name]),
    defaultIsRequired: imported.default === required,
  }));
});
`),
    { preamble: false },
  );
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [{ names: [...PACKAGE_NAMES].sort(), same: true, defaultIsRequired: true }]);
});

test('the exports map hides the internals from require and import, and keeps package.json', async () => {
  const run = await runScenario(
    byName(`
const tried = [];
for (const name of ['korvane/lib/listener.js', 'korvane/lib/errors.js', 'korvane/index.js', 'korvane/build/Release/Korvane.node']) {
  try {
    require(name);
    tried.push([name, 'loaded']);
  } catch (error) {
    tried.push([name, error.code]);
  }
}
import('korvane/lib/listener.js').then(
  () => tried.push(['import korvane/lib/listener.js', 'loaded']),
  (error) => tried.push(['import korvane/lib/listener.js', error.code]),
).then(() => console.log(JSON.stringify({ tried, version: require('korvane/package.json').version })));
`),
    { preamble: false },
  );
  assert.equal(run.code, 0, run.stderr);
  const hidden = 'ERR_PACKAGE_PATH_NOT_EXPORTED';
  assert.deepEqual(jsonLines(run), [
    {
      tried: [
        ['korvane/lib/listener.js', hidden],
        ['korvane/lib/errors.js', hidden],
        ['korvane/index.js', hidden],
        ['korvane/build/Release/Korvane.node', hidden],
        ['import korvane/lib/listener.js', hidden],
      ],
      version: require(path.join(repo, 'package.json')).version,
    },
  ]);
});

test('the package hands out the add-on\'s own functions', async () => {
  const run = await runScenario(`
const direct = require(${JSON.stringify(RELEASE)});
console.log(JSON.stringify(${JSON.stringify(NAMES)}.map((name) => korvane[name] === direct[name])));
`);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(jsonLines(run), [[true, true, true]]);
});

// The loader is copied into <HERE>/pkg, with node-gyp-build beside it and the
// files each case asks for: put(where, from) copies `from` (null: a file that
// is no shared object) to pkg/<where>. KORVANE_PREBUILD is cleared so that
// the copy loads from its own folder. Which build the choice takes, over the
// Node-API build's files and the hosts: loader.test.js.
const loaderCase = (setup) => `
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const HERE = __dirname;
const pkg = path.join(HERE, 'pkg');
fs.mkdirSync(pkg);
fs.copyFileSync(${JSON.stringify(path.join(repo, 'index.js'))}, path.join(pkg, 'index.js'));
fs.cpSync(${JSON.stringify(path.join(repo, 'lib'))}, path.join(pkg, 'lib'), { recursive: true });
fs.symlinkSync(${JSON.stringify(path.join(repo, 'node_modules'))}, path.join(pkg, 'node_modules'));
const put = (where, from) => {
  const to = path.join(pkg, where);
  fs.mkdirSync(path.dirname(to), { recursive: true });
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
// The NAN build's cases: the loader chooses (no KORVANE_BINDING).
const runLoaderCase = (setup) => runScenario(loaderCase(setup), { preamble: false, env: { KORVANE_PREBUILD: '', KORVANE_BINDING: '' } });
const RELEASE_AT = path.join('build', 'Release', 'Korvane.node');
const DEBUG_AT = path.join('build', 'Debug', 'Korvane.node');

test('without a build the loader names the three paths it tried, in order, and how to build', async () => {
  const run = await runLoaderCase('');
  assert.equal(run.code, 0, run.stderr);
  const [outcome] = jsonLines(run);
  assert.equal(outcome.code, 'MODULE_NOT_FOUND');
  const tried = [RELEASE_AT, DEBUG_AT, PREBUILD].map((file) => path.join(run.dir, 'pkg', file));
  for (const file of tried) assert.ok(outcome.message.includes(file), outcome.message);
  assert.deepEqual([...tried].sort((a, b) => outcome.message.indexOf(a) - outcome.message.indexOf(b)), tried, outcome.message);
  assert.ok(outcome.message.includes(`${process.version}, ABI ${process.versions.modules}`), outcome.message);
  assert.match(outcome.message, /"npm rebuild korvane" on npm 11; on npm 12, "npm install-scripts approve korvane", then "npm rebuild korvane"/);
  // npm 12 refuses it as an unknown config.
  assert.doesNotMatch(outcome.message, /build-from-source/);
  assert.equal(run.logText, '');
});

// One row per set of files the package holds: what the loader must take.
for (const row of [
  { name: 'only a Debug build', setup: `put(${JSON.stringify(DEBUG_AT)}, ${JSON.stringify(RELEASE)});` },
  { name: 'only the prebuild for this ABI', setup: `put(${JSON.stringify(PREBUILD)}, ${JSON.stringify(RELEASE)});` },
  {
    name: 'a prebuild for another ABI and one for this ABI',
    setup: `put(${JSON.stringify(PREBUILD.replace(/abi\d+/, 'abi1'))}, null); put(${JSON.stringify(PREBUILD)}, ${JSON.stringify(RELEASE)});`,
  },
]) {
  test(`with ${row.name} the loader takes it`, async () => {
    const run = await runLoaderCase(row.setup);
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(jsonLines(run), [{ keys: PACKAGE_NAMES }]);
  });
}

test('a Release build that does not load is reported, not passed over for Debug', async () => {
  const run = await runLoaderCase(`put(${JSON.stringify(RELEASE_AT)}, null); put(${JSON.stringify(DEBUG_AT)}, ${JSON.stringify(RELEASE)});`);
  assert.equal(run.code, 0, run.stderr);
  const [outcome] = jsonLines(run);
  assert.equal(outcome.keys, undefined, 'the broken Release build was skipped');
  assert.ok(outcome.message.includes(path.join(run.dir, 'pkg', RELEASE_AT)), outcome.message);
  assert.doesNotMatch(outcome.message, /not built/);
});

// A Release build of another Node's ABI: one message naming the file, both
// ABIs and the way out, with or without a prebuild that would load.
for (const row of [
  // Each npm's commands: npm 12's rebuild of an unapproved package builds nothing.
  {
    name: 'no prebuild',
    setup: '',
    fix: /Rebuild it in the application with "npm rebuild korvane" on npm 11; on npm 12, "npm install-scripts approve korvane", then "npm rebuild korvane"/,
  },
  {
    name: 'the prebuild for this ABI',
    setup: `put(${JSON.stringify(PREBUILD)}, ${JSON.stringify(RELEASE)});`,
    fix: (pkg) =>
      `Remove ${path.join(pkg, 'build')} to use the prebuild ${path.join(pkg, PREBUILD)}; "npm rebuild korvane" in the application does that too ` +
      '(on npm 12, after "npm install-scripts approve korvane").',
  },
]) {
  test(`a Release build of another ABI, with ${row.name}, is reported with both ABIs and the way out`, async () => {
    const run = await runLoaderCase(`put(${JSON.stringify(RELEASE_AT)}, ${JSON.stringify(FOREIGN)}); ${row.setup}`);
    assert.equal(run.code, 0, run.stderr);
    const [outcome] = jsonLines(run);
    const pkg = path.join(run.dir, 'pkg');
    assert.equal(outcome.code, 'ERR_DLOPEN_FAILED');
    assert.ok(
      outcome.message.startsWith(`${path.join(pkg, RELEASE_AT)} was built for another Node (ABI 1); this is Node ${process.version}, ABI ${process.versions.modules}`),
      outcome.message,
    );
    if (row.fix instanceof RegExp) assert.match(outcome.message, row.fix);
    else assert.ok(outcome.message.includes(row.fix(pkg)), outcome.message);
  });
}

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
