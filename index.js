'use strict';
// Loads Korvane.node, one of two builds over the same core, and exports its
// three functions, then the listen() surface built on them (lib/listener.js),
// its KorvaneError (lib/errors.js) and which build it loaded (`binding`).
//
// - The NAN build ('nan'), made for one Node ABI: build/Release/Korvane.node,
//   build/Debug/Korvane.node, then prebuilds/<platform>-<arch>/
//   node.abi<ABI>.glibc.node (node-gyp-build's names).
// - The Node-API build ('napi'), which every Node-API host loads, whatever
//   its ABI: build/Release/Korvane_napi.node, build/Debug/Korvane_napi.node,
//   then prebuilds/<platform>-<arch>/node.napi.glibc.node.
//
// The paths are named here, not left to node-gyp-build: it takes the first
// .node file of build/Release, which holds both builds (and, with the NAN
// one missing, the Node-API one).
//
// Node takes the NAN build when there is one for its ABI, else the Node-API
// one; Electron, Bun, Deno and any other host the Node-API one.
// KORVANE_BINDING=nan|napi chooses one; KORVANE_PREBUILD names another
// folder to look in.
const fs = require('node:fs');
const path = require('node:path');

const SOURCE_BUILD = 'a source build needs a C++ compiler, make and python3';
// npm 12 runs a dependency's install script only once it is approved, and
// its `npm rebuild` of an unapproved package builds nothing, reporting success.
const REBUILD =
  'in the application with "npm rebuild korvane" on npm 11; on npm 12, "npm install-scripts approve korvane", then "npm rebuild korvane" ' +
  `(in a clone of Korvane: "npm install"); ${SOURCE_BUILD}`;
const BINDINGS = ['nan', 'napi'];
// The Node-API version the Node-API build is compiled for (binding.gyp's
// NAPI_VERSION): a host with less lacks functions it calls, which a host
// binds lazily, ending the process at the first call.
const NODE_API_VERSION = 8;
const PLATFORM = `${process.platform}-${process.arch}`;

function loadError(message, code, cause) {
  const error = new Error(message, cause === undefined ? undefined : { cause });
  error.code = code;
  return error;
}

/** What runs us: { kind: 'node' | 'electron' | 'bun' | 'deno' | 'other', name }. */
function currentHost() {
  const versions = process.versions || {};
  if (versions.electron) return { kind: 'electron', name: `Electron ${versions.electron}` };
  if (versions.bun) return { kind: 'bun', name: `Bun ${versions.bun}` };
  // Deno has both marks; a global named Deno on Node (a shim some packages
  // bring) leaves it Node, as it does for the Node-API build's own check.
  if (globalThis.Deno !== undefined && typeof versions.deno === 'string') return { kind: 'deno', name: `Deno ${versions.deno}` };
  const release = (process.release && process.release.name) || '';
  if (release === 'node' && versions.node) return { kind: 'node', name: `Node ${process.version}` };
  return { kind: 'other', name: release ? `this host (${release} ${process.version || ''})`.trim() : 'this host' };
}

/** KORVANE_BINDING: 'nan', 'napi', or null when unset or empty (the loader chooses). */
function askedBinding(host) {
  const asked = process.env.KORVANE_BINDING;
  if (asked === undefined || asked === '') return null;
  if (!BINDINGS.includes(asked)) {
    throw loadError(
      `KORVANE_BINDING=${JSON.stringify(asked)} names no build of Korvane: it takes "nan" (the NAN build, Node.js only) ` +
        'or "napi" (the Node-API build, any host); unset or empty, the loader chooses.',
      'ERR_KORVANE_BINDING',
    );
  }
  // Electron runs a NAN build made against its own headers; the others lack
  // V8 and Node functions it calls, and Bun binds them at the first call,
  // ending the process there (exit 127) with no exception.
  if (asked === 'nan' && host.kind !== 'node' && host.kind !== 'electron') {
    throw loadError(
      `KORVANE_BINDING=nan asks for Korvane's NAN build, which runs in Node.js only: ${host.name} lacks V8 and Node functions it calls. ` +
        'Leave KORVANE_BINDING unset, or set it to napi, to load the Node-API build, which any Node-API host loads.',
      'ERR_KORVANE_UNSUPPORTED_HOST',
    );
  }
  return asked;
}

/**
 * Where each build may be, in the order taken. The NAN prebuilds are
 * Node's, tagged with its ABIs: another runtime's NAN build is one made for
 * it in build/.
 */
function buildPaths(dir, binding, host) {
  if (binding === 'napi') {
    return [
      path.join(dir, 'build', 'Release', 'Korvane_napi.node'),
      path.join(dir, 'build', 'Debug', 'Korvane_napi.node'),
      path.join(dir, 'prebuilds', PLATFORM, 'node.napi.glibc.node'),
    ];
  }
  const paths = [path.join(dir, 'build', 'Release', 'Korvane.node'), path.join(dir, 'build', 'Debug', 'Korvane.node')];
  if (host.kind === 'node') paths.push(path.join(dir, 'prebuilds', PLATFORM, `node.abi${process.versions.modules}.glibc.node`));
  return paths;
}

/** The first of `paths` there, or null; node-gyp-build's PREBUILDS_ONLY passes over build/. */
function findFirst(dir, paths) {
  const build = path.join(dir, 'build') + path.sep;
  return paths.find((file) => !(process.env.PREBUILDS_ONLY && file.startsWith(build)) && fs.existsSync(file)) || null;
}

/** Node's words for a file of another ABI: "... NODE_MODULE_VERSION 115. This version of Node.js requires ...": the other ABI, or null. */
function otherAbi(cause) {
  const other = /NODE_MODULE_VERSION (\d+)\. This version of Node\.js requires/.exec(String(cause && cause.message));
  return other ? other[1] : null;
}

function requireNan(file, dir, target) {
  try {
    return require(file);
  } catch (cause) {
    // Node's words when the file is mapped already: its load-time
    // registration ran once, for the first thread (or the first module
    // cache) that loaded it, and does not run again.
    if (/^Module did not self-register/.test(String(cause && cause.message))) {
      throw loadError(
        `Korvane.node (${file}) is loaded already in this process: by another thread (the main thread, or a Worker), ` +
          'or by this one before its module cache was cleared. It loads once per process, and only that first thread can use it. ' +
          'Load korvane in the one thread where the listener lives, and pass the results to the other threads ' +
          'over a MessagePort (node:worker_threads).',
        cause.code,
        cause,
      );
    }
    const other = otherAbi(cause);
    if (!other) throw cause;
    const prebuild = path.join(dir, 'prebuilds', PLATFORM, `node.abi${process.versions.modules}.glibc.node`);
    const fix =
      file !== prebuild && fs.existsSync(prebuild)
        ? `Remove ${path.join(dir, 'build')} to use the prebuild ${prebuild}; "npm rebuild korvane" in the application does that too ` +
          '(on npm 12, after "npm install-scripts approve korvane").'
        : `Rebuild it ${REBUILD}.`;
    throw loadError(`${file} was built for another Node (ABI ${other}); this is ${target}.\n${fix}`, cause.code, cause);
  }
}

function loadNapi(file, host) {
  // A host without Node-API, or with an older one, would end the process
  // at the first call of a function it lacks.
  const version = Number((process.versions || {}).napi);
  if (!(version >= NODE_API_VERSION)) {
    throw loadError(
      `Korvane cannot run in ${host.name}: its Node-API build needs Node-API ${NODE_API_VERSION} or later, ` +
        `and ${host.name} has ${process.versions.napi ? `Node-API ${process.versions.napi}` : 'none'}.`,
      'ERR_KORVANE_UNSUPPORTED_HOST',
    );
  }
  return require(file);
}

function load() {
  const host = currentHost();
  const asked = askedBinding(host);
  // node-gyp-build's own override of the folder to load from.
  const dir = process.env.KORVANE_PREBUILD || __dirname;
  const target = `${host.kind === 'node' ? 'Node' : `${host.name}, Node`} ${process.version}, ABI ${process.versions.modules}, ${PLATFORM}`;
  const nanPaths = buildPaths(dir, 'nan', host);
  const napiPaths = buildPaths(dir, 'napi', host);
  const tried = (files) => files.join('\n  ');

  if (asked === 'nan' || (asked === null && host.kind === 'node')) {
    const file = findFirst(dir, nanPaths);
    if (file) {
      try {
        return { addon: requireNan(file, dir, target), binding: 'nan' };
      } catch (error) {
        // A NAN build of another ABI (a build/ left from another Node):
        // the Node-API build serves in its place, unless the NAN one was asked for.
        if (asked === 'nan' || !otherAbi(error.cause) || !findFirst(dir, napiPaths)) throw error;
      }
    } else if (asked === 'nan') {
      throw loadError(
        `Korvane.node (the NAN build, which KORVANE_BINDING=nan asks for) is not built for this Node (${target}); tried:\n  ${tried(nanPaths)}\n` +
          `Build it ${REBUILD}.`,
        'MODULE_NOT_FOUND',
      );
    }
  }
  const file = findFirst(dir, napiPaths);
  if (!file) {
    if (host.kind === 'node') {
      const what = asked === 'napi' ? 'Korvane.node (the Node-API build, which KORVANE_BINDING=napi asks for)' : 'Korvane.node';
      throw loadError(
        `${what} is not built for this Node (${target}); tried:\n  ${tried(asked === 'napi' ? napiPaths : [...nanPaths, ...napiPaths])}\n` +
          `Build it ${REBUILD}.`,
        'MODULE_NOT_FOUND',
      );
    }
    throw loadError(
      `Korvane has no build that ${host.name} can load: it loads the Node-API build only, and that is not built (${target}); tried:\n  ` +
        `${tried(napiPaths)}\nBuild it with Node.js: ${REBUILD}. A source build makes the Node-API build too, which every host loads.`,
      'ERR_KORVANE_UNSUPPORTED_HOST',
    );
  }
  return { addon: loadNapi(file, host), binding: 'napi' };
}

const { addon, binding } = load();
const { StartListenToResult, CallAsyncFunction, StopListenToResult } = addon;
// The add-on's reports of failures, for the surface only; an older build
// without them leaves the failures in the log.
const native = {
  StartListenToResultWithFaults: addon.StartListenToResultWithFaults,
  CallAsyncFunctionWithStatus: addon.CallAsyncFunctionWithStatus,
  TakeLogFailure: addon.TakeLogFailure,
  WriteLogLine: addon.WriteLogLine,
  LogFile: addon.LogFile,
  Figures: addon.Figures,
};
const { listen, call, Listener } = require('./lib/listener')({ StartListenToResult, CallAsyncFunction, StopListenToResult }, native);
const { KorvaneError } = require('./lib/errors');

// Plain names, so that Node's CommonJS lexer sees every one from ESM too.
module.exports = { StartListenToResult, CallAsyncFunction, StopListenToResult, listen, call, Listener, KorvaneError, binding };
