'use strict';
// The package's install step: a prebuild of prebuilds/ that matches this
// Node's ABI and loads (tried in a child process), or, for a Node without
// one, the Node-API prebuild that loads on every host; else a build from
// source with scripts/build.js (offline, against this Node's own headers),
// which makes both builds.
//
// A source build is chosen as well with KORVANE_BUILD_FROM_SOURCE=1 in the
// environment (`KORVANE_BUILD_FROM_SOURCE=1 npm rebuild korvane`), and in a
// git checkout, where src/ may be newer than any prebuild. npm 11 still
// passes on its `--build-from-source`, which is read too; npm 12 refuses it
// (an unknown config), so no message of ours names it.
//
// node-gyp-build loads build/ before prebuilds/, whatever ABI that build was
// made for: when the prebuild is chosen, a build/ left from an earlier build
// is removed, so that the file named is the one that loads.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function sourceBuildAsked() {
  const own = process.env.KORVANE_BUILD_FROM_SOURCE;
  if (own !== undefined && own !== '' && own !== '0' && own !== 'false') {
    return `a source build was asked for (KORVANE_BUILD_FROM_SOURCE=${own})`;
  }
  const flag = process.env.npm_config_build_from_source;
  if (flag === 'true' || flag === 'korvane') return 'a source build was asked for (--build-from-source)';
  if (fs.existsSync(path.join(root, '.git'))) return 'this is a git checkout';
  return null;
}

/**
 * The prebuild node-gyp-build picks for this Node, if it loads: { file, napi }
 * or { file, napi, error } or null. Without one for this ABI it picks the
 * Node-API prebuild (napi: true), which index.js then loads too.
 */
function loadablePrebuild() {
  let loader;
  try {
    loader = require.resolve('node-gyp-build');
  } catch {
    return null;
  }
  // PREBUILDS_ONLY: only prebuilds/, never a build/ left from an earlier build.
  const probe = `const file = require(${JSON.stringify(loader)}).resolve(${JSON.stringify(root)});
process.stdout.write(file + '\\n');
require(file);`;
  const env = { ...process.env, PREBUILDS_ONLY: '1' };
  delete env.KORVANE_PREBUILD;
  const result = spawnSync(process.execPath, ['-e', probe], { env, encoding: 'utf8' });
  const file = (result.stdout || '').split('\n')[0];
  if (!file) return null;
  const napi = /(^|\.)napi\./.test(path.basename(file));
  if (result.status === 0) return { file, napi };
  const reason = (result.stderr || '').split('\n').find((line) => /Error/.test(line)) || `exit ${result.status}`;
  return { file, napi, error: reason.trim() };
}

/** The first executable named `name` on PATH. */
function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      if (fs.statSync(file).isFile()) return file;
    } catch {
      // not here
    }
  }
  return null;
}

/** What node-gyp needs from the system that is missing, by the name the user knows it. */
function missingTools() {
  const missing = [];
  const cxx = process.env.CXX ? [process.env.CXX.split(' ')[0]] : ['c++', 'g++', 'clang++'];
  if (!cxx.some((name) => (path.isAbsolute(name) ? fs.existsSync(name) : onPath(name)))) {
    missing.push(process.env.CXX ? `the C++ compiler CXX=${process.env.CXX}` : 'a C++ compiler (c++, g++ or clang++)');
  }
  if (!onPath('make')) missing.push('make');
  const python = process.env.PYTHON || process.env.npm_config_python;
  if (python ? !(path.isAbsolute(python) ? fs.existsSync(python) : onPath(python)) : !onPath('python3')) {
    missing.push(python ? `the python named by PYTHON/npm_config_python (${python})` : 'python3');
  }
  return missing;
}

function shipped() {
  try {
    return fs.readdirSync(path.join(root, 'prebuilds', `${process.platform}-${process.arch}`)).filter((name) => name.endsWith('.node'));
  } catch {
    return [];
  }
}

function main() {
  const target = `Node ${process.version} (ABI ${process.versions.modules}, ${process.platform}-${process.arch})`;
  const asked = sourceBuildAsked();
  let reason = asked;
  if (!asked) {
    const prebuild = loadablePrebuild();
    if (prebuild && !prebuild.error) {
      const stale = path.join(root, 'build');
      const removed = fs.existsSync(stale);
      if (removed) fs.rmSync(stale, { recursive: true, force: true });
      console.log(
        `korvane: using the ${prebuild.napi ? 'Node-API ' : ''}prebuild ${path.relative(root, prebuild.file)} for ${target}` +
          (prebuild.napi ? ', which has no prebuild of its own' : '') +
          (removed ? '; removed build/ of an earlier build, which would have loaded in its place' : ''),
      );
      return 0;
    }
    reason = prebuild
      ? `the ${prebuild.napi ? 'Node-API ' : ''}prebuild ${path.relative(root, prebuild.file)} does not load here (${prebuild.error})`
      : `no prebuilt Korvane.node matches ${target}`;
  }
  const missing = missingTools();
  if (missing.length) {
    const have = shipped();
    console.error(
      `korvane: cannot install: ${reason}, and building it needs ${missing.join(', ')}, not found on PATH.\n` +
        '  Install them (Debian/Ubuntu: apt-get install g++ make python3; Fedora: dnf install gcc-c++ make python3) and run the install again' +
        (have.length && !asked ? `,\n  or use a Node whose ABI has a prebuild here (${have.join(', ')}).` : '.'),
    );
    return 1;
  }
  console.log(`korvane: ${reason}; building from source`);
  const { runNodeGyp, localNodeDir } = require('./build.js');
  if (!localNodeDir()) {
    const headers = path.join(path.dirname(path.dirname(fs.realpathSync(process.execPath))), 'include', 'node');
    console.log(`korvane: no headers of ${process.version} at ${headers}; node-gyp will download them`);
  }
  return runNodeGyp(['rebuild'], { cwd: root });
}

process.exitCode = main();
