'use strict';
// scripts/install.js's choice between the prebuild and a source build, run in
// a copy of the package that holds a prebuild which loads here, outside any
// git checkout (which always builds from source), with a stand-in for
// scripts/build.js so that choosing the source build costs nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonFile, repo } = require('./harness');

const PREBUILD = path.join('prebuilds', `${process.platform}-${process.arch}`, `node.abi${process.versions.modules}.glibc.node`);

// Says it ran instead of node-gyp.
const BUILD_STAND_IN = `'use strict';
module.exports = {
  runNodeGyp(args) { console.log('stand-in node-gyp ' + args.join(' ')); return 0; },
  localNodeDir() { return '/stand-in/include/node'; },
};
`;

function makePackage() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-install-'));
  const pkg = path.join(dir, 'pkg');
  fs.mkdirSync(path.join(pkg, 'scripts'), { recursive: true });
  fs.copyFileSync(path.join(repo, 'scripts', 'install.js'), path.join(pkg, 'scripts', 'install.js'));
  fs.writeFileSync(path.join(pkg, 'scripts', 'build.js'), BUILD_STAND_IN);
  fs.mkdirSync(path.dirname(path.join(pkg, PREBUILD)), { recursive: true });
  fs.copyFileSync(addonFile(), path.join(pkg, PREBUILD));
  // node-gyp-build, which the prebuild's probe loads.
  fs.mkdirSync(path.join(pkg, 'node_modules'));
  fs.symlinkSync(path.join(repo, 'node_modules', 'node-gyp-build'), path.join(pkg, 'node_modules', 'node-gyp-build'));
  // What a source build needs, as far as install.js looks: on PATH.
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  for (const name of ['c++', 'make', 'python3']) {
    fs.writeFileSync(path.join(bin, name), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  }
  return { dir, pkg, bin };
}

const made = makePackage();
process.on('exit', () => fs.rmSync(made.dir, { recursive: true, force: true }));

// The probe loads the prebuild, which under the sanitizer passes is built
// with them: their runtime and options go along.
const SANITIZER_ENV = ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS'];

function install(extraEnv) {
  const env = { PATH: made.bin, ...extraEnv };
  if (process.env.HOME !== undefined) env.HOME = process.env.HOME;
  for (const name of SANITIZER_ENV) if (process.env[name] !== undefined) env[name] = process.env[name];
  return spawnSync(process.execPath, [path.join('scripts', 'install.js')], { cwd: made.pkg, env, encoding: 'utf8' });
}

const target = `Node ${process.version} (ABI ${process.versions.modules}, ${process.platform}-${process.arch})`;
const PREBUILT = `korvane: using the prebuild ${PREBUILD} for ${target}`;
const sourceBuild = (reason) => [`korvane: ${reason}; building from source`, 'stand-in node-gyp rebuild'];

for (const row of [
  { name: 'nothing asked', env: {}, expect: [PREBUILT] },
  {
    name: 'KORVANE_BUILD_FROM_SOURCE=1',
    env: { KORVANE_BUILD_FROM_SOURCE: '1' },
    expect: sourceBuild('a source build was asked for (KORVANE_BUILD_FROM_SOURCE=1)'),
  },
  {
    name: 'KORVANE_BUILD_FROM_SOURCE=true',
    env: { KORVANE_BUILD_FROM_SOURCE: 'true' },
    expect: sourceBuild('a source build was asked for (KORVANE_BUILD_FROM_SOURCE=true)'),
  },
  { name: 'KORVANE_BUILD_FROM_SOURCE=0', env: { KORVANE_BUILD_FROM_SOURCE: '0' }, expect: [PREBUILT] },
  { name: 'KORVANE_BUILD_FROM_SOURCE=false', env: { KORVANE_BUILD_FROM_SOURCE: 'false' }, expect: [PREBUILT] },
  { name: 'KORVANE_BUILD_FROM_SOURCE empty', env: { KORVANE_BUILD_FROM_SOURCE: '' }, expect: [PREBUILT] },
  // A build/ of an earlier build would load before the prebuild
  // (node-gyp-build takes build/ first, whatever its ABI): it goes.
  {
    name: 'a build/ left from an earlier build',
    env: {},
    stale: true,
    expect: [`${PREBUILT}; removed build/ of an earlier build, which would have loaded in its place`],
    buildAfter: false,
  },
  // A source build makes its own build/: the stand-in leaves the old one.
  {
    name: 'a build/ left from an earlier build, and a source build asked for',
    env: { KORVANE_BUILD_FROM_SOURCE: '1' },
    stale: true,
    expect: sourceBuild('a source build was asked for (KORVANE_BUILD_FROM_SOURCE=1)'),
    buildAfter: true,
  },
  {
    name: "npm's --build-from-source (npm_config_build_from_source=true)",
    env: { npm_config_build_from_source: 'true' },
    expect: sourceBuild('a source build was asked for (--build-from-source)'),
  },
]) {
  test(`install.js with ${row.name}`, () => {
    const build = path.join(made.pkg, 'build');
    fs.rmSync(build, { recursive: true, force: true });
    if (row.stale) {
      fs.mkdirSync(path.join(build, 'Release'), { recursive: true });
      fs.copyFileSync(addonFile(), path.join(build, 'Release', 'Korvane.node'));
    }
    const run = install(row.env);
    const story = `exit ${run.status}\n${run.stdout}${run.stderr}`;
    assert.equal(run.status, 0, story);
    assert.deepEqual(run.stdout.trim().split('\n'), row.expect, story);
    if (row.stale) assert.equal(fs.existsSync(build), row.buildAfter, story);
    fs.rmSync(build, { recursive: true, force: true });
  });
}

// The Node-API prebuild: taken for a Node whose ABI has no prebuild of its
// own, never in place of one that has.
const NAPI_PREBUILD = path.join('prebuilds', `${process.platform}-${process.arch}`, 'node.napi.glibc.node');
for (const row of [
  {
    name: 'the Node-API prebuild only',
    files: { [NAPI_PREBUILD]: addonFile('napi') },
    expect: [`korvane: using the Node-API prebuild ${NAPI_PREBUILD} for ${target}, which has no prebuild of its own`],
  },
  {
    name: 'the Node-API prebuild and a build/ left from an earlier build',
    files: { [NAPI_PREBUILD]: addonFile('napi'), [path.join('build', 'Release', 'Korvane.node')]: addonFile('nan') },
    expect: [`korvane: using the Node-API prebuild ${NAPI_PREBUILD} for ${target}, which has no prebuild of its own; removed build/ of an earlier build, which would have loaded in its place`],
    buildAfter: false,
  },
  { name: "this ABI's prebuild and the Node-API one", files: { [PREBUILD]: addonFile('nan'), [NAPI_PREBUILD]: addonFile('napi') }, expect: [PREBUILT] },
  {
    name: 'a Node-API prebuild that does not load',
    files: { [NAPI_PREBUILD]: null },
    expect: sourceBuild(`the Node-API prebuild ${NAPI_PREBUILD} does not load here (Error: ${path.join(made.pkg, NAPI_PREBUILD)}: invalid ELF header)`),
  },
]) {
  test(`install.js with ${row.name}`, () => {
    for (const name of ['build', 'prebuilds']) fs.rmSync(path.join(made.pkg, name), { recursive: true, force: true });
    for (const [where, from] of Object.entries(row.files)) {
      fs.mkdirSync(path.dirname(path.join(made.pkg, where)), { recursive: true });
      if (from === null) fs.writeFileSync(path.join(made.pkg, where), 'not a shared object\n'.repeat(8));
      else fs.copyFileSync(from, path.join(made.pkg, where));
    }
    const run = install({});
    const story = `exit ${run.status}\n${run.stdout}${run.stderr}`;
    assert.equal(run.status, 0, story);
    assert.deepEqual(run.stdout.trim().split('\n'), row.expect, story);
    if (row.buildAfter !== undefined) assert.equal(fs.existsSync(path.join(made.pkg, 'build')), row.buildAfter, story);
  });
}
