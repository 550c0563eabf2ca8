'use strict';
// Prints how much of src/ faces the host (includes NAN, V8, Node or libuv,
// directly or through a header of ours) and checks the layout it rests on:
// at most 35 % of src/'s lines face the host, every other .cc is built into
// the native unit tests (test/CMakeLists.txt), and every include points
// down the layers: support, then the backend caller, then the core, then
// the binding; and no file of the Node-API build (src/napi/) reaches NAN,
// V8 or Node's C++ headers. Run by `npm test`; exits 1 when a check fails.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const src = path.join(root, 'src');
const MAX_HOST_SHARE = 0.35;
const HOST_HEADER = /^#include\s*<(nan|v8|node|uv|node_api|napi)[^>]*>/m;

// The layer of each file, lowest first.
const LAYERS = ['support', 'backend caller', 'core', 'binding'];
function layerOf(file) {
  const rel = path.relative(src, file);
  if (rel.startsWith(`core${path.sep}`)) return 2;
  if (rel.startsWith(`binding${path.sep}`) || rel.startsWith(`napi${path.sep}`) || /^(NodeAddon|async)\./.test(rel)) return 3;
  if (/^DllCaller\./.test(rel)) return 1;
  return 0;
}

function sourcesUnder(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sourcesUnder(full);
    return /\.(cc|h)$/.test(entry.name) ? [full] : [];
  });
}

const files = sourcesUnder(src);
const text = new Map(files.map((file) => [file, fs.readFileSync(file, 'utf8')]));
// Our own includes, resolved as the compiler does: beside the file, then src/.
const includes = new Map(
  files.map((file) => [
    file,
    [...text.get(file).matchAll(/^#include\s*"([^"]+)"/gm)]
      .map(([, name]) => [path.join(path.dirname(file), name), path.join(src, name)].find((candidate) => text.has(candidate)))
      .filter(Boolean),
  ]),
);

const facesHost = new Map();
function faces(file, seen = new Set()) {
  if (facesHost.has(file)) return facesHost.get(file);
  if (seen.has(file)) return false;
  seen.add(file);
  const result = HOST_HEADER.test(text.get(file)) || includes.get(file).some((other) => faces(other, seen));
  facesHost.set(file, result);
  return result;
}

const lines = (file) => text.get(file).split('\n').length - 1;
const rel = (file) => path.relative(root, file);
let total = 0;
let host = 0;
const hostFiles = [];
for (const file of files) {
  total += lines(file);
  if (faces(file)) {
    host += lines(file);
    hostFiles.push(file);
  }
}
const share = host / total;
console.log(`host-facing: ${host} of ${total} lines of src/ (${(share * 100).toFixed(1)} %), in ${hostFiles.length} of ${files.length} files:`);
for (const file of hostFiles) console.log(`  ${rel(file)} (${lines(file)})`);

const failures = [];
if (share > MAX_HOST_SHARE) failures.push(`the host-facing share is above ${MAX_HOST_SHARE * 100} %`);
for (const file of hostFiles) {
  if (layerOf(file) !== 3) failures.push(`${rel(file)} faces the host but is not in the binding`);
}
const cmake = fs.readFileSync(path.join(root, 'test', 'CMakeLists.txt'), 'utf8');
const tested = new Set([...cmake.matchAll(/\$\{KORVANE_SRC\}\/([^\s)]+\.cc)/g)].map(([, name]) => path.join(src, name)));
const hostFree = files.filter((file) => file.endsWith('.cc') && !faces(file));
const untested = hostFree.filter((file) => !tested.has(file));
console.log(`host-free .cc in the native unit tests: ${hostFree.length - untested.length} of ${hostFree.length}`);
for (const file of untested) failures.push(`${rel(file)} knows no host but is not built into test/native`);
for (const [file, used] of includes) {
  for (const other of used) {
    if (layerOf(other) > layerOf(file)) {
      failures.push(`${rel(file)} (${LAYERS[layerOf(file)]}) includes ${rel(other)} (${LAYERS[layerOf(other)]})`);
    }
  }
}
// The Node-API build serves hosts without V8's and Node's own C++ API: no
// file of it reaches NAN, V8 or Node's C++ headers, through ours either.
const CXX_HOST_HEADER = /^#include\s*<(nan|v8|node)(\.h)?>/m;
function reachesCxxHost(file, seen = new Set()) {
  if (seen.has(file)) return false;
  seen.add(file);
  return CXX_HOST_HEADER.test(text.get(file)) || includes.get(file).some((other) => reachesCxxHost(other, seen));
}
for (const file of files) {
  if (path.relative(src, file).startsWith(`napi${path.sep}`) && reachesCxxHost(file)) {
    failures.push(`${rel(file)} is of the Node-API build but reaches NAN, V8 or Node's C++ headers`);
  }
}
for (const failure of failures) console.error(`host-share: ${failure}`);
process.exit(failures.length === 0 ? 0 : 1);
