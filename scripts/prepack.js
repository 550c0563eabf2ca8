'use strict';
// `npm pack` and `npm publish` run this first (package.json "prepack"): the
// tarball must hold a prebuild of every line of scripts/node-lines.json, each
// built from the sources being packed. Prebuilds that `npm run prebuild` made
// from these same inputs are reused; otherwise it runs `npm run prebuild`, and
// when that cannot be done it stops the pack with what to do.
//
// Everything goes to stderr: `npm pack --json` prints its file list on
// stdout, and a script's stdout would land in the middle of it.
//
// The record of what was built from what is build-lines/prebuilds.json:
// a digest of the inputs and the digest of each file made.
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const PLATFORM = `${process.platform}-${process.arch}`;
const outDir = path.join(root, 'prebuilds', PLATFORM);
const record = path.join(root, 'build-lines', 'prebuilds.json');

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
 * What a prebuild is made of: the sources, the gyp file, the build scripts,
 * NAN's version and each line's node version. The machine's own node counts
 * by the version it reports.
 */
function inputsDigest() {
  const { pinnedLines, ensureNode } = require('./node-lines.js');
  const hash = crypto.createHash('sha256');
  const files = [
    ...filesUnder(path.join(root, 'src')),
    ...['binding.gyp', 'scripts/build.js', 'scripts/prebuild.js', 'scripts/node-lines.js', 'scripts/node-lines.json'].map((name) => path.join(root, name)),
    path.join(root, 'node_modules', 'nan', 'package.json'),
  ];
  for (const file of files) hash.update(`${path.relative(root, file)}\0${sha256(fs.readFileSync(file))}\n`);
  for (const entry of pinnedLines()) {
    const version = entry.node === 'system' ? ensureNode(entry).version : entry.node;
    hash.update(`line ${entry.line} ${version}\n`);
  }
  return hash.digest('hex');
}

function expectedNames() {
  const { pinnedLines, ensureNode } = require('./node-lines.js');
  // The ABI of a pinned line is known only from its node: taken from the
  // record when the record matches, else the pinned node is needed anyway.
  return pinnedLines().map(ensureNode).map((info) => `node.abi${info.abi}.glibc.node`);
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
    return;
  }
  say(`${reason}; running npm run prebuild (every line of scripts/node-lines.json, each with its own node and headers)`);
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
}

module.exports = { writeRecord, staleReason };

if (require.main === module) main();
