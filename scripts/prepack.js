'use strict';
// `npm pack` and `npm publish` run this first (package.json "prepack"): the
// tarball must hold a prebuild of every line of scripts/node-lines.json (or
// of those KORVANE_PACK_LINES names) and the Node-API prebuild, each built
// from the sources being packed. Prebuilds that `npm run prebuild` made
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
const { cachedNode } = require('./node-lines.js');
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
function packLines(asked = (process.env.KORVANE_PACK_LINES || '').split(/[\s,]+/).filter(Boolean)) {
  const { pinnedLines } = require('./node-lines.js');
  const current = process.versions.node.split('.')[0];
  return pinnedLines(asked.map((line) => (line === 'current' ? current : line))).map((entry) =>
    asked.includes('current') && String(entry.line) === current ? { ...entry, node: 'system' } : entry,
  );
}

/**
 * What every prebuild is made of besides its node: the sources, the gyp
 * file, the build scripts and NAN's version.
 */
function sourcesDigest() {
  const hash = crypto.createHash('sha256');
  const files = [
    ...filesUnder(path.join(root, 'src')),
    ...['binding.gyp', 'scripts/build.js', 'scripts/prebuild.js', 'scripts/node-lines.js'].map((name) => path.join(root, name)),
    path.join(root, 'node_modules', 'nan', 'package.json'),
  ];
  for (const file of files) hash.update(`${path.relative(root, file)}\0${sha256(fs.readFileSync(file))}\n`);
  return hash.digest('hex');
}

function shippedNames() {
  try {
    return fs.readdirSync(outDir).sort();
  } catch {
    return [];
  }
}

function readRecord() {
  try {
    const last = JSON.parse(fs.readFileSync(record, 'utf8'));
    return last && typeof last.files === 'object' && !('inputs' in last) ? last : { files: {} };
  } catch {
    return { files: {} };
  }
}

/**
 * Called by scripts/prebuild.js for each prebuild it made: what it was made
 * from. The other prebuilds' entries stay, so that a pack of some lines
 * keeps what the others were built from.
 */
function recordBuilt(info, name) {
  const last = readRecord();
  last.files[name] = { line: info.line, node: info.version, sources: sourcesDigest(), sha256: sha256(fs.readFileSync(path.join(outDir, name))) };
  fs.mkdirSync(path.dirname(record), { recursive: true });
  fs.writeFileSync(record, `${JSON.stringify(last, null, 2)}\n`);
}

// The Node-API build loads on every host whatever its ABI: the tarball holds
// one, made with the oldest pinned line (the machine's Node 20), whose
// headers offer the fewest Node-API functions.
const NAPI_NAME = 'node.napi.glibc.node';
function napiLine() {
  const { pinnedLines } = require('./node-lines.js');
  return pinnedLines()[0];
}

/**
 * Why the prebuild `name` of `info`'s line (its NAN prebuild, or the
 * Node-API one) cannot go into the tarball as it is, or null when it can.
 */
function lineStale(info, sources = sourcesDigest(), name = `node.abi${info.abi}.glibc.node`) {
  const shown = path.join('prebuilds', PLATFORM, name);
  if (!shippedNames().includes(name)) return `line ${info.line}: no ${shown} yet`;
  const built = readRecord().files[name];
  if (!built) return `line ${info.line}: no record of how ${shown} was built`;
  if (built.node !== info.version) return `line ${info.line}: ${shown} was built with node ${built.node}, not ${info.version}`;
  if (built.sources !== sources) return `line ${info.line}: src/, binding.gyp, NAN or the build scripts changed since ${shown} was built`;
  if (built.sha256 !== sha256(fs.readFileSync(path.join(outDir, name)))) return `line ${info.line}: ${shown} changed since it was built`;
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
  const text = fs.readFileSync(manifest, 'utf8');
  const pkg = JSON.parse(text);
  const scripts = packedScripts(pkg);
  fs.mkdirSync(path.dirname(keptManifest), { recursive: true });
  fs.writeFileSync(keptManifest, text);
  fs.writeFileSync(manifest, `${JSON.stringify({ ...pkg, scripts }, null, 2)}\n`);
  const left = Object.keys(pkg.scripts || {}).filter((name) => !(name in scripts));
  say(`package.json of the tarball: scripts ${Object.keys(scripts).join(', ') || 'none'}; left out, as they run files it does not ship: ${left.join(', ') || 'none'}`);
}

// The prebuilds of lines the tarball does not take wait here during a pack
// (KORVANE_PACK_LINES), and `postpack` puts them back.
const asideDir = path.join(root, 'build-lines', 'prebuilds-aside');

/** Puts back prebuilds set aside by a pack; the names put back. */
function restoreAside() {
  let names = [];
  try {
    names = fs.readdirSync(asideDir);
  } catch {
    return [];
  }
  fs.mkdirSync(outDir, { recursive: true });
  for (const name of names) {
    const back = path.join(outDir, name);
    // One built meanwhile for the same ABI is newer: the one set aside goes.
    if (fs.existsSync(back)) fs.rmSync(path.join(asideDir, name));
    else fs.renameSync(path.join(asideDir, name), back);
  }
  fs.rmSync(asideDir, { recursive: true, force: true });
  return names;
}

function restore() {
  if (restoreManifest()) say("put back the repository's package.json");
  const back = restoreAside();
  if (back.length) say(`put back ${back.join(', ')}, set aside for the pack`);
}

function linesWording() {
  return process.env.KORVANE_PACK_LINES ? `the lines of KORVANE_PACK_LINES=${process.env.KORVANE_PACK_LINES}` : 'every line of scripts/node-lines.json';
}

/** `npm pack --dry-run`: says what a pack would do, and writes, builds and fetches nothing. */
function dryRun() {
  say('a dry run: nothing is built, fetched, set aside or rewritten; the list below is the files as they are now');
  if (!['nan/nan.h', 'node-gyp-build/package.json'].every((name) => fs.existsSync(path.join(root, 'node_modules', name)))) {
    say('the dependencies are not installed: a pack would run npm install first');
    return;
  }
  const sources = sourcesDigest();
  const wanted = [];
  for (const entry of packLines()) {
    const info = cachedNode(entry);
    if (!info) {
      say(`line ${entry.line}: node ${entry.node} is not fetched yet: a pack would fetch it and build its prebuild`);
      continue;
    }
    wanted.push(`node.abi${info.abi}.glibc.node`);
    const stale = lineStale(info, sources);
    say(stale ? `${stale}: a pack would build it` : `line ${entry.line}: a pack would reuse prebuilds/${PLATFORM}/node.abi${info.abi}.glibc.node`);
  }
  const napiInfo = cachedNode(napiLine());
  if (!napiInfo) {
    say(`line ${napiLine().line}: node ${napiLine().node} is not fetched yet: a pack would fetch it and build prebuilds/${PLATFORM}/${NAPI_NAME}`);
  } else {
    wanted.push(NAPI_NAME);
    const napiStale = lineStale(napiInfo, sources, NAPI_NAME);
    say(napiStale ? `${napiStale}: a pack would build it` : `line ${napiInfo.line}: a pack would reuse prebuilds/${PLATFORM}/${NAPI_NAME}`);
  }
  const other = shippedNames().filter((name) => !wanted.includes(name));
  if (other.length && process.env.KORVANE_PACK_LINES) say(`a pack would leave out ${other.join(', ')} (${linesWording()}), and keep them in prebuilds/`);
  const pkg = JSON.parse(fs.readFileSync(manifest, 'utf8'));
  const left = Object.keys(pkg.scripts || {}).filter((name) => !(name in packedScripts(pkg)));
  say(`the tarball's package.json would leave out the scripts ${left.join(', ') || 'none'}; the list below shows the repository's own`);
}

function main() {
  if (restoreManifest()) say('put back package.json from a pack cut short before its postpack');
  const back = restoreAside();
  if (back.length) say(`put back ${back.join(', ')}, set aside by a pack cut short before its postpack`);
  // A fresh clone: the build needs NAN and node-gyp-build.
  if (!['nan/nan.h', 'node-gyp-build/package.json'].every((name) => fs.existsSync(path.join(root, 'node_modules', name)))) {
    say('the dependencies are not installed; running npm install first');
    const installed = npm(['install', '--no-audit', '--no-fund']);
    if (installed.status !== 0) refuse('npm install failed (above); run it yourself, then npm pack again.');
  }

  const { ensureNode } = require('./node-lines.js');
  const infos = packLines().map((entry) => ensureNode(entry));
  const napiInfo = ensureNode(napiLine());
  const sources = sourcesDigest();
  const stale = infos.map((info) => [info, lineStale(info, sources)]).filter(([, reason]) => reason !== null);
  const napiStale = lineStale(napiInfo, sources, NAPI_NAME);
  if (napiStale !== null && !stale.some(([info]) => info.line === napiInfo.line)) stale.push([napiInfo, napiStale]);
  else if (napiStale !== null) stale.find(([info]) => info.line === napiInfo.line)[1] += `; ${napiStale}`;
  if (stale.length === 0) {
    say(`reusing ${[...infos.map((info) => `node.abi${info.abi}.glibc.node`), NAPI_NAME].map((name) => path.join('prebuilds', PLATFORM, name)).join(', ')}: built from these sources`);
  } else {
    // "current": the line built with the running node, as packLines() took it.
    const { pinnedLines } = require('./node-lines.js');
    const args = stale.map(([info]) => (info.node === process.execPath && pinnedLines([info.line])[0].node !== 'system' ? 'current' : String(info.line)));
    say(`${stale.map(([, reason]) => reason).join('; ')}; running npm run prebuild ${args.join(' ')} (each with its own node and headers)`);
    const built = spawnSync(process.execPath, [path.join(__dirname, 'prebuild.js'), ...args], {
      cwd: root,
      stdio: ['ignore', process.stderr, process.stderr],
    });
    if (built.status !== 0) {
      refuse(
        'npm run prebuild failed (above). It needs a C++ compiler, make and python3, and the pinned Node builds\n' +
          '  (fetched once into the cache named by scripts/node-lines.js; "node scripts/node-lines.js install" fetches them alone).',
      );
    }
    const after = [...infos.map((info) => lineStale(info)), lineStale(napiInfo, sourcesDigest(), NAPI_NAME)].filter((reason) => reason !== null);
    if (after.length) refuse(`after npm run prebuild: ${after.join('; ')}`);
  }
  // The prebuilds of the lines the tarball does not take: kept, out of its way.
  const wanted = [...infos.map((info) => `node.abi${info.abi}.glibc.node`), NAPI_NAME];
  const other = shippedNames().filter((name) => !wanted.includes(name));
  if (other.length) {
    fs.mkdirSync(asideDir, { recursive: true });
    for (const name of other) fs.renameSync(path.join(outDir, name), path.join(asideDir, name));
    say(
      `the tarball holds ${wanted.join(', ')} only (${linesWording()}): ${other.join(', ')} set aside in ` +
        `${path.relative(root, asideDir)}/ for the pack and put back after it, not deleted`,
    );
  }
  writePackedManifest();
}

module.exports = { recordBuilt, lineStale, packedScripts, packLines, napiLine, NAPI_NAME };

if (require.main === module) {
  // npm passes its --dry-run to the scripts it runs.
  const dry = process.env.npm_config_dry_run === 'true';
  if (process.argv[2] === '--restore') {
    if (!dry) restore();
  } else if (dry) {
    dryRun();
  } else {
    main();
  }
}
