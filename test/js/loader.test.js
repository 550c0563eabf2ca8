'use strict';
// Which build `require('korvane')` loads: KORVANE_BINDING, the files the
// package holds and the host (faked before the load: Bun, Deno and Electron
// by their markers, another host by process.release, a Node-API too old by
// process.versions.napi) decide between the NAN build and the Node-API one,
// or an error at load. Each case copies index.js and lib/ into <HERE>/pkg,
// with node-gyp-build beside them, and puts the files the row names there;
// what loaded is what the process maps (/proc/self/maps).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runScenario, jsonLines, repo, backends, addonFile } = require('./harness');

// The two builds of this run, and a module built as for ABI 1 (test/CMakeLists.txt).
const FILES = {
  nan: addonFile('nan'),
  napi: addonFile('napi'),
  foreign: path.join(backends, '..', 'modules', 'foreign_abi.node'),
  // A file that is no shared object: a load that fails for another reason than the ABI.
  broken: null,
};
const PLATFORM = `${process.platform}-${process.arch}`;
const AT = {
  release: path.join('build', 'Release', 'Korvane.node'),
  debug: path.join('build', 'Debug', 'Korvane.node'),
  prebuild: path.join('prebuilds', PLATFORM, `node.abi${process.versions.modules}.glibc.node`),
  otherPrebuild: path.join('prebuilds', PLATFORM, 'node.abi1.glibc.node'),
  napiRelease: path.join('build', 'Release', 'Korvane_napi.node'),
  napiDebug: path.join('build', 'Debug', 'Korvane_napi.node'),
  napiPrebuild: path.join('prebuilds', PLATFORM, 'node.napi.glibc.node'),
};
const NAN_TRIED = [AT.release, AT.debug, AT.prebuild];
const NAPI_TRIED = [AT.napiRelease, AT.napiDebug, AT.napiPrebuild];

// Runs before the package loads, as the host would have it.
const HOSTS = {
  node: '',
  bun: "Object.defineProperty(process, 'versions', { value: { ...process.versions, bun: '1.5.0' } });",
  // Deno has both marks; either alone is Node with a shim.
  deno: "globalThis.Deno = {}; Object.defineProperty(process, 'versions', { value: { ...process.versions, deno: '2.9.6' } });",
  'a Deno global on Node': 'globalThis.Deno = {};',
  'process.versions.deno on Node': "Object.defineProperty(process, 'versions', { value: { ...process.versions, deno: '2.9.6' } });",
  electron: "Object.defineProperty(process, 'versions', { value: { ...process.versions, electron: '45.0.0' } });",
  other: "Object.defineProperty(process, 'release', { value: { name: 'hostx' } });",
  'Node-API 3': "Object.defineProperty(process, 'versions', { value: { ...process.versions, napi: '3' } });",
  'no Node-API': "Object.defineProperty(process, 'versions', { value: (({ napi, ...rest }) => rest)(process.versions) });",
};

const loaderCase = (host, files) => `
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const pkg = path.join(__dirname, 'pkg');
fs.mkdirSync(pkg);
fs.copyFileSync(${JSON.stringify(path.join(repo, 'index.js'))}, path.join(pkg, 'index.js'));
fs.copyFileSync(${JSON.stringify(path.join(repo, 'package.json'))}, path.join(pkg, 'package.json'));
fs.cpSync(${JSON.stringify(path.join(repo, 'lib'))}, path.join(pkg, 'lib'), { recursive: true });
fs.symlinkSync(${JSON.stringify(path.join(repo, 'node_modules'))}, path.join(pkg, 'node_modules'));
for (const [where, from] of ${JSON.stringify(Object.entries(files).map(([where, what]) => [AT[where], FILES[what]]))}) {
  const to = path.join(pkg, where);
  fs.mkdirSync(path.dirname(to), { recursive: true });
  if (from === null) fs.writeFileSync(to, 'not a shared object');
  else fs.copyFileSync(from, to);
}
${HOSTS[host]}
try {
  const loaded = require(pkg);
  const mapped = fs.readFileSync('/proc/self/maps', 'utf8').split('\\n').map((line) => line.slice(line.indexOf('/'))).filter((file) => file.endsWith('.node'));
  // The functions work: a stop with no listener.
  console.log(JSON.stringify({ binding: loaded.binding, mapped: [...new Set(mapped)].map((file) => path.relative(pkg, file)), stop: loaded.StopListenToResult() }));
} catch (error) {
  console.log(JSON.stringify({ code: error.code, message: error.message }));
}
`;

async function loadCase(row) {
  const env = { KORVANE_PREBUILD: '', PREBUILDS_ONLY: '', KORVANE_BINDING: row.binding === undefined ? '' : row.binding, ...row.env };
  const run = await runScenario(loaderCase(row.host || 'node', row.files), { preamble: false, env });
  assert.equal(run.code, 0, `exit ${run.code} ${run.signal || ''}\n${run.stdout}${run.stderr}`);
  return { outcome: jsonLines(run)[0], pkg: path.join(run.dir, 'pkg') };
}

// Every path the message names, in the order given.
function assertTried(message, pkg, files) {
  const tried = files.map((file) => path.join(pkg, file));
  for (const file of tried) assert.ok(message.includes(`\n  ${file}`), `${file} not named in:\n${message}`);
  assert.deepEqual([...tried].sort((a, b) => message.indexOf(a) - message.indexOf(b)), tried, message);
}

const name = (row) =>
  `${row.host || 'node'}, KORVANE_BINDING=${row.binding === undefined ? '(unset)' : JSON.stringify(row.binding)}, ` +
  `${Object.entries(row.env || {}).map(([key, value]) => `${key}=${value}, `).join('')}` +
  `${Object.entries(row.files).map(([where, what]) => `${what} at ${where}`).join(', ') || 'no build'}`;

// The loaded build: [binding, the file mapped].
for (const row of [
  // Node: the NAN build when there is one for its ABI.
  { files: { release: 'nan', napiRelease: 'napi' }, loads: ['nan', AT.release] },
  { files: { prebuild: 'nan', napiPrebuild: 'napi' }, loads: ['nan', AT.prebuild] },
  { files: { debug: 'nan', napiRelease: 'napi' }, loads: ['nan', AT.debug] },
  // build/Release holding the Node-API build alone is no NAN build: the prebuild for this ABI is.
  { files: { napiRelease: 'napi', prebuild: 'nan' }, loads: ['nan', AT.prebuild] },
  // PREBUILDS_ONLY passes over build/ for both builds.
  { env: { PREBUILDS_ONLY: '1' }, files: { release: 'nan', prebuild: 'nan', napiRelease: 'napi' }, loads: ['nan', AT.prebuild] },
  { env: { PREBUILDS_ONLY: '1' }, files: { release: 'nan', napiRelease: 'napi', napiPrebuild: 'napi' }, loads: ['napi', AT.napiPrebuild] },
  // A Node line without a NAN build: the Node-API one.
  { files: { napiPrebuild: 'napi' }, loads: ['napi', AT.napiPrebuild] },
  // node-gyp-build passes over another ABI's prebuild to the Node-API one: still the Node-API build.
  { files: { otherPrebuild: 'nan', napiPrebuild: 'napi' }, loads: ['napi', AT.napiPrebuild] },
  // A build/ left from another Node: the Node-API build serves in its place.
  { files: { release: 'foreign', napiRelease: 'napi' }, loads: ['napi', AT.napiRelease] },
  { files: { release: 'foreign', napiPrebuild: 'napi' }, loads: ['napi', AT.napiPrebuild] },
  // The Node-API build's own order: Release, Debug, then the prebuild.
  { files: { napiDebug: 'napi', napiPrebuild: 'napi' }, loads: ['napi', AT.napiDebug] },
  { files: { napiRelease: 'napi', napiDebug: 'napi', napiPrebuild: 'napi' }, loads: ['napi', AT.napiRelease] },
  // An empty KORVANE_BINDING is no choice.
  { binding: '', files: { release: 'nan', napiRelease: 'napi' }, loads: ['nan', AT.release] },
  // Asked for.
  { binding: 'napi', files: { release: 'nan', napiRelease: 'napi' }, loads: ['napi', AT.napiRelease] },
  { binding: 'napi', files: { prebuild: 'nan', napiPrebuild: 'napi' }, loads: ['napi', AT.napiPrebuild] },
  { binding: 'nan', files: { release: 'nan', napiRelease: 'napi' }, loads: ['nan', AT.release] },
  // The other hosts: the Node-API build, whatever NAN build is there.
  { host: 'bun', files: { release: 'nan', prebuild: 'nan', napiRelease: 'napi' }, loads: ['napi', AT.napiRelease] },
  { host: 'bun', files: { prebuild: 'nan', napiPrebuild: 'napi' }, loads: ['napi', AT.napiPrebuild] },
  { host: 'deno', files: { release: 'nan', napiPrebuild: 'napi' }, loads: ['napi', AT.napiPrebuild] },
  // One of Deno's marks alone is Node, even where the NAN build is asked for.
  ...['a Deno global on Node', 'process.versions.deno on Node'].flatMap((host) => [
    { host, files: { release: 'nan', napiRelease: 'napi' }, loads: ['nan', AT.release] },
    { host, binding: 'nan', files: { release: 'nan', napiRelease: 'napi' }, loads: ['nan', AT.release] },
  ]),
  { host: 'electron', files: { release: 'nan', napiRelease: 'napi' }, loads: ['napi', AT.napiRelease] },
  { host: 'other', files: { release: 'nan', napiRelease: 'napi' }, loads: ['napi', AT.napiRelease] },
  { host: 'bun', binding: 'napi', files: { release: 'nan', napiRelease: 'napi' }, loads: ['napi', AT.napiRelease] },
  // Electron runs a NAN build made against its headers when asked.
  { host: 'electron', binding: 'nan', files: { release: 'nan', napiRelease: 'napi' }, loads: ['nan', AT.release] },
]) {
  test(`${name(row)}: loads the ${row.loads[0]} build at ${row.loads[1]}`, async () => {
    const { outcome } = await loadCase(row);
    assert.deepEqual(outcome, { binding: row.loads[0], mapped: [row.loads[1]], stop: 'true' });
  });
}

const REBUILD = '"npm rebuild korvane" on npm 11; on npm 12, "npm install-scripts approve korvane", then "npm rebuild korvane"';
const target = (host) => `${host ? `${host}, Node` : 'Node'} ${process.version}, ABI ${process.versions.modules}, ${PLATFORM}`;

// The errors at load: the code, the words, and the paths tried where the
// message names them.
for (const row of [
  ...['NAN', 'node-api', ' napi', 'nan,napi'].map((value) => ({
    binding: value,
    files: { release: 'nan', napiRelease: 'napi' },
    code: 'ERR_KORVANE_BINDING',
    starts: `KORVANE_BINDING=${JSON.stringify(value)} names no build of Korvane: it takes "nan" (the NAN build, Node.js only) or "napi" (the Node-API build, any host)`,
  })),
  // A NAN build asked for where it would end the process at the first call.
  ...['bun', 'deno', 'other'].map((host) => ({
    host,
    binding: 'nan',
    files: { release: 'nan', prebuild: 'nan', napiRelease: 'napi' },
    code: 'ERR_KORVANE_UNSUPPORTED_HOST',
    starts: `KORVANE_BINDING=nan asks for Korvane's NAN build, which runs in Node.js only: ${host === 'other' ? `this host (hostx ${process.version})` : { bun: 'Bun 1.5.0' }[host] || 'Deno 2.9.6'} lacks V8 and Node functions it calls.`,
  })),
  // Nothing to load on Node: every path, NAN's first.
  { files: {}, code: 'MODULE_NOT_FOUND', starts: `Korvane.node is not built for this Node (${target()}); tried:`, tried: [...NAN_TRIED, ...NAPI_TRIED], rebuild: true },
  {
    binding: 'nan',
    files: { napiRelease: 'napi', napiPrebuild: 'napi' },
    code: 'MODULE_NOT_FOUND',
    starts: `Korvane.node (the NAN build, which KORVANE_BINDING=nan asks for) is not built for this Node (${target()}); tried:`,
    tried: NAN_TRIED,
    rebuild: true,
  },
  // Node's NAN prebuilds never serve Electron: only a build made for it.
  {
    host: 'electron',
    binding: 'nan',
    files: { prebuild: 'nan', napiRelease: 'napi' },
    code: 'MODULE_NOT_FOUND',
    starts: `Korvane.node (the NAN build, which KORVANE_BINDING=nan asks for) is not built for this Node (${target('Electron 45.0.0')}); tried:\n  `,
    tried: [AT.release, AT.debug],
    notTried: [AT.prebuild],
  },
  {
    binding: 'napi',
    files: { release: 'nan', prebuild: 'nan' },
    code: 'MODULE_NOT_FOUND',
    starts: `Korvane.node (the Node-API build, which KORVANE_BINDING=napi asks for) is not built for this Node (${target()}); tried:`,
    tried: NAPI_TRIED,
    rebuild: true,
  },
  // A host that no build here serves: only NAN builds, which it cannot run.
  ...[['bun', 'Bun 1.5.0'], ['deno', 'Deno 2.9.6'], ['electron', 'Electron 45.0.0']].map(([host, named]) => ({
    host,
    files: { release: 'nan', prebuild: 'nan' },
    code: 'ERR_KORVANE_UNSUPPORTED_HOST',
    starts: `Korvane has no build that ${named} can load: it loads the Node-API build only, and that is not built (${target(named)}); tried:`,
    tried: NAPI_TRIED,
    rebuild: true,
  })),
  // A host whose Node-API lacks what the build calls.
  ...['Node-API 3', 'no Node-API'].map((host) => ({
    host,
    files: { napiRelease: 'napi' },
    code: 'ERR_KORVANE_UNSUPPORTED_HOST',
    starts: `Korvane cannot run in Node ${process.version}: its Node-API build needs Node-API `,
    ends: host === 'no Node-API' ? 'has none.' : 'has Node-API 3.',
  })),
  // A NAN build asked for, of another ABI: refused with both ABIs, never passed over.
  {
    binding: 'nan',
    files: { release: 'foreign', napiRelease: 'napi' },
    code: 'ERR_DLOPEN_FAILED',
    starts: (pkg) => `${path.join(pkg, AT.release)} was built for another Node (ABI 1); this is ${target()}.\nRebuild it in the application with ${REBUILD}`,
  },
  // Another ABI and no Node-API build to serve instead: the message of a NAN build of another ABI.
  {
    files: { release: 'foreign', prebuild: 'nan' },
    code: 'ERR_DLOPEN_FAILED',
    starts: (pkg) => `${path.join(pkg, AT.release)} was built for another Node (ABI 1); this is ${target()}.\nRemove ${path.join(pkg, 'build')} to use the prebuild ${path.join(pkg, AT.prebuild)}`,
  },
  // A NAN build that fails to load for another reason is reported, not passed over.
  { files: { release: 'broken', napiRelease: 'napi' }, code: 'ERR_DLOPEN_FAILED', includes: (pkg) => path.join(pkg, AT.release) },
  { host: 'bun', files: { release: 'nan', napiRelease: 'broken', napiPrebuild: 'napi' }, code: 'ERR_DLOPEN_FAILED', includes: (pkg) => path.join(pkg, AT.napiRelease) },
]) {
  test(`${name(row)}: refused at load (${row.code})`, async () => {
    const { outcome, pkg } = await loadCase(row);
    assert.equal(outcome.binding, undefined, `it loaded: ${JSON.stringify(outcome)}`);
    assert.equal(outcome.code, row.code, outcome.message);
    if (row.starts) {
      const starts = typeof row.starts === 'function' ? row.starts(pkg) : row.starts;
      assert.ok(outcome.message.startsWith(starts), `${outcome.message}\n--- does not start with ---\n${starts}`);
    }
    if (row.ends) assert.ok(outcome.message.endsWith(row.ends), outcome.message);
    if (row.includes) assert.ok(outcome.message.includes(row.includes(pkg)), outcome.message);
    if (row.tried) assertTried(outcome.message, pkg, row.tried);
    for (const file of row.notTried || []) assert.ok(!outcome.message.includes(path.join(pkg, file)), outcome.message);
    if (row.rebuild) assert.ok(outcome.message.includes(REBUILD), outcome.message);
    // npm 12 refuses it as an unknown config.
    assert.doesNotMatch(outcome.message, /build-from-source/);
  });
}

// The Node-API version the loader asks of a host is the one the build is compiled for.
test("the Node-API version the loader asks for is binding.gyp's NAPI_VERSION", () => {
  const gyp = fs.readFileSync(path.join(repo, 'binding.gyp'), 'utf8');
  const built = [...gyp.matchAll(/NAPI_VERSION=(\d+)/g)].map((match) => Number(match[1]));
  const asked = Number(/const NODE_API_VERSION = (\d+);/.exec(fs.readFileSync(path.join(repo, 'index.js'), 'utf8'))[1]);
  assert.deepEqual(built, [asked], `binding.gyp defines NAPI_VERSION ${built.join(', ') || 'nowhere'}; index.js asks for ${asked}`);
});
