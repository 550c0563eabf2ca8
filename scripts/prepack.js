'use strict';
// `npm pack` and `npm publish` run this first (package.json "prepack"): the
// tarball must hold a prebuild of every line of scripts/node-lines.json (or
// of those KORVANE_PACK_LINES names), each built from the sources being packed. Prebuilds that `npm run prebuild` made
// from these same inputs are reused; otherwise it runs `npm run prebuild`, and
// when that cannot be done it stops the pack with what to do.
//
// Everything goes to stderr: `npm pack --json` prints its file list on
// stdout, and a script's stdout would land in the middle of it.
//
// The record of what was built from what is build-lines/prebuilds.json:
// a digest of the inputs and the digest of each file made.
//
// Last, it makes the package.json that goes into the tarball: only the
// scripts whose `node <file>` the tarball ships (the others, such as bench,
// stress or asan, run files of the repository only). The repository's own
// is kept in build-lines/ and put back by `postpack`
// (`node scripts/prepack.js --restore`), and by the next pack if one was cut
// short before its postpack.
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const PLATFORM = `${process.platform}-${process.arch}`;
const outDir = path.join(root, 'prebuilds', PLATFORM);
const record = path.join(root, 'build-lines', 'prebuilds.json');
const manifest = path.join(root, 'package.json');
const keptManifest = path.join(root, 'build-lines', 'package.json.before-pack');

function say(message) {
  process.stderr.write(`prepack: ${message}\n`);
}

function refuse(message) {
  say(`${message}\nprepack: npm pack stopped: the tarball would lack the prebuilds an application installs without a compiler.`);
  process.exit(1);
}

function sha256(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function filesUnder(dir) {
  return fs
    .readdirSync(dir, { withFileTypes: true })
    .flatMap((entry) => (entry.isDirectory() ? filesUnder(path.join(dir, entry.name)) : [path.join(dir, entry.name)]))
    .sort();
}

/**
 * The lines the tarball takes a prebuild of: every line of
 * scripts/node-lines.json, or those that KORVANE_PACK_LINES names ("20",
 * "20,24"; "current" is the running node's line, built with the running
 * node itself, so that nothing is fetched).
 */
function packLines() {
  const { pinnedLines } = require('./node-lines.js');
  const asked = (process.env.KORVANE_PACK_LINES || '').split(/[\s,]+/).filter(Boolean);
  const current = process.versions.node.split('.')[0];
  return pinnedLines(asked.map((line) => (line === 'current' ? current : line))).map((entry) =>
    asked.includes('current') && String(entry.line) === current ? { ...entry, node: 'system' } : entry,
  );
}

/**
 * What a prebuild is made of: the sources, the gyp file, the build scripts,
 * NAN's version and each line's node version. The machine's own node counts
 * by the version it reports.
 */
function inputsDigest() {
  const { ensureNode } = require('./node-lines.js');
  const hash = crypto.createHash('sha256');
  const files = [
    ...filesUnder(path.join(root, 'src')),
    ...['binding.gyp', 'scripts/build.js', 'scripts/prebuild.js', 'scripts/node-lines.js', 'scripts/node-lines.json'].map((name) => path.join(root, name)),
    path.join(root, 'node_modules', 'nan', 'package.json'),
  ];
  for (const file of files) hash.update(`${path.relative(root, file)}\0${sha256(fs.readFileSync(file))}\n`);
  for (const entry of packLines()) {
    const version = entry.node === 'system' ? ensureNode(entry).version : entry.node;
    hash.update(`line ${entry.line} ${version}\n`);
  }
  return hash.digest('hex');
}

function expectedNames() {
  const { ensureNode } = require('./node-lines.js');
  // The ABI of a pinned line is known only from its node: taken from the
  // record when the record matches, else the pinned node is needed anyway.
  return packLines().map(ensureNode).map((info) => `node.abi${info.abi}.glibc.node`);
}

function shippedNames() {
  try {
    return fs.readdirSync(outDir).sort();
  } catch {
    return [];
  }
}

/** Called by scripts/prebuild.js once every line is built: what was made from what. */
function writeRecord() {
  const files = {};
  for (const name of shippedNames()) files[name] = sha256(fs.readFileSync(path.join(outDir, name)));
  fs.mkdirSync(path.dirname(record), { recursive: true });
  fs.writeFileSync(record, `${JSON.stringify({ inputs: inputsDigest(), files }, null, 2)}\n`);
}

/** null when prebuilds/ holds exactly the files last built from these inputs, else why not. */
function staleReason() {
  let last;
  try {
    last = JSON.parse(fs.readFileSync(record, 'utf8'));
  } catch {
    return shippedNames().length ? `no record of how ${path.relative(root, outDir)} was built` : 'no prebuilds yet';
  }
  if (last.inputs !== inputsDigest()) return 'the sources, the build scripts or the pinned lines changed since the last prebuild';
  const names = shippedNames();
  const listed = Object.keys(last.files).sort();
  if (names.join('\n') !== listed.join('\n')) return `${path.relative(root, outDir)} holds ${names.join(', ') || 'nothing'}, not ${listed.join(', ')}`;
  const changed = names.filter((name) => sha256(fs.readFileSync(path.join(outDir, name))) !== last.files[name]);
  if (changed.length) return `${changed.join(', ')} changed since the last prebuild`;
  return null;
}

/** npm as the pack runs it; its dry run must not turn an install into a no-op. */
function npm(args) {
  const { npmCommand } = require('./node-lines.js');
  const cmd = npmCommand();
  const env = { ...process.env };
  delete env.npm_config_dry_run;
  delete env.npm_config_json;
  return spawnSync(cmd.command, [...cmd.args, ...args], { cwd: root, env, stdio: ['ignore', process.stderr, process.stderr] });
}

/** Whether package.json's "files" takes `file` (a path relative to the root) into the tarball. */
function ships(files, file) {
  const name = path.posix.normalize(file);
  return files.some((entry) => (entry.endsWith('/') ? name.startsWith(entry) : name === entry));
}

/** The scripts of `pkg` that run a file the tarball ships; the others point at nothing there. */
function packedScripts(pkg) {
  return Object.fromEntries(
    Object.entries(pkg.scripts || {}).filter(([, command]) => {
      const run = /^node (\S+)(?:\s|$)/.exec(command);
      return run !== null && ships(pkg.files || [], run[1]);
    }),
  );
}

/** Puts the repository's package.json back after a pack; false when there was nothing to put back. */
function restoreManifest() {
  if (!fs.existsSync(keptManifest)) return false;
  fs.copyFileSync(keptManifest, manifest);
  fs.rmSync(keptManifest);
  return true;
}

function writePackedManifest() {
  if (restoreManifest()) say('put back package.json from a pack cut short before its postpack');
  const text = fs.readFileSync(manifest, 'utf8');
  const pkg = JSON.parse(text);
  const scripts = packedScripts(pkg);
  fs.mkdirSync(path.dirname(keptManifest), { recursive: true });
  fs.writeFileSync(keptManifest, text);
  fs.writeFileSync(manifest, `${JSON.stringify({ ...pkg, scripts }, null, 2)}\n`);
  const left = Object.keys(pkg.scripts || {}).filter((name) => !(name in scripts));
  say(`package.json of the tarball: scripts ${Object.keys(scripts).join(', ') || 'none'}; left out, as they run files it does not ship: ${left.join(', ') || 'none'}`);
}

function main() {
  // A fresh clone: the build needs NAN and node-gyp-build.
  if (!['nan/nan.h', 'node-gyp-build/package.json'].every((name) => fs.existsSync(path.join(root, 'node_modules', name)))) {
    say('the dependencies are not installed; running npm install first');
    const installed = npm(['install', '--no-audit', '--no-fund']);
    if (installed.status !== 0) refuse('npm install failed (above); run it yourself, then npm pack again.');
  }

  const reason = staleReason();
  if (reason === null) {
    say(`reusing ${shippedNames().map((name) => path.join('prebuilds', PLATFORM, name)).join(', ')}: built from these sources`);
    writePackedManifest();
    return;
  }
  const lines = process.env.KORVANE_PACK_LINES
    ? `the lines of KORVANE_PACK_LINES=${process.env.KORVANE_PACK_LINES}`
    : 'every line of scripts/node-lines.json';
  say(`${reason}; running npm run prebuild (${lines}, each with its own node and headers)`);
  const built = spawnSync(process.execPath, [path.join(__dirname, 'prebuild.js')], {
    cwd: root,
    stdio: ['ignore', process.stderr, process.stderr],
  });
  if (built.status !== 0) {
    refuse(
      'npm run prebuild failed (above). It needs a C++ compiler, make and python3, and the pinned Node builds\n' +
        '  (fetched once into the cache named by scripts/node-lines.js; "node scripts/node-lines.js install" fetches them alone).',
    );
  }
  const after = staleReason();
  if (after !== null) refuse(`after npm run prebuild: ${after}`);
  const missing = expectedNames().filter((name) => !shippedNames().includes(name));
  if (missing.length) refuse(`after npm run prebuild, ${missing.join(', ')} missing`);
  writePackedManifest();
}

module.exports = { writeRecord, staleReason, packedScripts, packLines };

if (require.main === module) {
  if (process.argv[2] === '--restore') {
    if (restoreManifest()) say('put back the repository\'s package.json');
  } else {
    main();
  }
}
