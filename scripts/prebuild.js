'use strict';
// `npm run prebuild [LINE...]`: builds Korvane.node for every line of
// scripts/node-lines.json (or the lines given, "current" the running node's,
// or without them those of KORVANE_PACK_LINES, as `npm pack` takes them) and
// puts each at
// prebuilds/linux-x64/node.abi<ABI>.glibc.node, the name node-gyp-build
// looks for (runtime "node", the ABI, the C library). Built against each
// line's own headers by scripts/node-lines.js; `npm pack` ships them, and
// builds them first unless they were built from the sources it packs.
// The build of the first pinned line (the machine's Node 20) also gives
// prebuilds/linux-x64/node.napi.glibc.node, the Node-API build, which loads
// on every line and host; it must load in every line built.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { pinnedLines, ensureNode, buildLine, root } = require('./node-lines.js');
const { packLines, recordBuilt, napiLine, NAPI_NAME } = require('./prepack.js');

const wanted = process.argv.slice(2);
const out = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
fs.mkdirSync(out, { recursive: true });

const made = [];
const lines = wanted.length ? packLines(wanted) : packLines();
const infos = lines.map((entry) => ensureNode(entry));
for (const info of infos) {
  const build = buildLine(info);
  const name = `node.abi${info.abi}.glibc.node`;
  const file = path.join(out, name);
  fs.copyFileSync(build.file, file);
  // It must load in the line's own node, and be the file node-gyp-build picks there.
  const probe = spawnSync(
    info.node,
    ['-p', `const f = require(${JSON.stringify(require.resolve('node-gyp-build'))}).resolve(${JSON.stringify(root)}); require(f); f`],
    { encoding: 'utf8', env: { ...process.env, PREBUILDS_ONLY: '1', KORVANE_PREBUILD: '' } },
  );
  if (probe.status !== 0 || probe.stdout.trim() !== file) {
    console.error(`prebuild: ${name} does not load in ${info.version}:\n${probe.stdout}${probe.stderr}`);
    process.exit(1);
  }
  made.push(name);
  // What `npm pack` checks before it reuses it (scripts/prepack.js).
  recordBuilt(info, name);
  console.log(`prebuild: ${path.relative(root, file)}  (${info.version}, ${(fs.statSync(file).size / 1024).toFixed(0)} KiB, built in ${build.seconds.toFixed(1)} s)`);
  if (info.line === napiLine().line) {
    // The same node-gyp build made it, beside the NAN one.
    const napi = path.join(path.dirname(build.file), 'Korvane_napi.node');
    if (!fs.existsSync(napi)) {
      console.error(`prebuild: the build of ${info.version} made no Node-API build at ${napi}`);
      process.exit(1);
    }
    fs.copyFileSync(napi, path.join(out, NAPI_NAME));
    made.push(NAPI_NAME);
    recordBuilt(info, NAPI_NAME);
    console.log(`prebuild: ${path.relative(root, path.join(out, NAPI_NAME))}  (${info.version}, ${(fs.statSync(napi).size / 1024).toFixed(0)} KiB, the Node-API build)`);
  }
}

// The Node-API prebuild, wherever it came from, loads in each line built.
if (fs.existsSync(path.join(out, NAPI_NAME))) {
  const file = path.join(out, NAPI_NAME);
  for (const info of infos) {
    const probe = spawnSync(info.node, ['-p', `typeof require(${JSON.stringify(file)}).StartListenToResult`], { encoding: 'utf8' });
    if (probe.status !== 0 || probe.stdout.trim() !== 'function') {
      console.error(`prebuild: ${NAPI_NAME} does not load in ${info.version}:\n${probe.stdout}${probe.stderr}`);
      process.exit(1);
    }
  }
}

// With every pinned line built, nothing else belongs there (a line dropped
// from the list). A build of some lines keeps the others' prebuilds.
const pinned = pinnedLines();
if (pinned.every((entry) => lines.some((line) => line.line === entry.line))) {
  for (const name of fs.readdirSync(out)) {
    if (!made.includes(name)) {
      fs.rmSync(path.join(out, name), { force: true });
      console.log(`prebuild: removed ${name} (no longer a pinned line)`);
    }
  }
}
