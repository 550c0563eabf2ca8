'use strict';
// Loads Korvane.node with node-gyp-build: build/Release, then build/Debug,
// then the prebuild for this Node's ABI in prebuilds/<platform>-<arch>/;
// exports its three functions, then the listen() surface built on them
// (lib/listener.js) and its KorvaneError (lib/errors.js).
const fs = require('node:fs');
const path = require('node:path');
const gypBuild = require('node-gyp-build');

const SOURCE_BUILD = 'a source build needs a C++ compiler, make and python3';
// npm 12 runs a dependency's install script only once it is approved, and
// its `npm rebuild` of an unapproved package builds nothing, reporting success.
const REBUILD =
  'in the application with "npm rebuild korvane" on npm 11; on npm 12, "npm install-scripts approve korvane", then "npm rebuild korvane" ' +
  `(in a clone of Korvane: "npm install"); ${SOURCE_BUILD}`;

// Hosts that load a .node file but are not Node: a NAN module calls V8 and
// Node functions they lack, and Bun binds them lazily, so the first listen()
// would end the process (exit 127) with no exception. Refused here instead.
function unsupportedHost() {
  if (process.versions && process.versions.bun) return `Bun ${process.versions.bun}`;
  const deno = globalThis.Deno;
  if (deno !== undefined || (process.versions && process.versions.deno)) {
    return `Deno ${(deno && deno.version && deno.version.deno) || process.versions.deno || ''}`.trim();
  }
  return null;
}

function load() {
  const host = unsupportedHost();
  if (host) {
    const error = new Error(
      `Korvane does not support ${host} yet: Korvane.node is a NAN module, built for Node.js's own V8 and Node ABI, ` +
        `and ${host.split(' ')[0]} lacks V8 and Node functions it calls. Run the application with Node.js 20, 22, 24 or 26 ` +
        '(the package holds a prebuild for each), or another Node.js with a source build. A Node-API build, which Bun and Deno load, is planned.',
    );
    error.code = 'ERR_KORVANE_UNSUPPORTED_HOST';
    throw error;
  }
  // node-gyp-build's own override of the folder to load from.
  const dir = process.env.KORVANE_PREBUILD || __dirname;
  const abi = process.versions.modules;
  const target = `Node ${process.version}, ABI ${abi}, ${process.platform}-${process.arch}`;
  const prebuild = path.join(dir, 'prebuilds', `${process.platform}-${process.arch}`, `node.abi${abi}.glibc.node`);
  let file;
  try {
    file = gypBuild.resolve(dir);
  } catch (cause) {
    const tried = [path.join(dir, 'build', 'Release', 'Korvane.node'), path.join(dir, 'build', 'Debug', 'Korvane.node'), prebuild];
    const error = new Error(
      `Korvane.node is not built for this Node (${target}); tried:\n  ${tried.join('\n  ')}\nBuild it ${REBUILD}.`,
      { cause },
    );
    error.code = 'MODULE_NOT_FOUND';
    throw error;
  }
  try {
    return require(file);
  } catch (cause) {
    // Node's words when the file is mapped already: its load-time
    // registration ran once, for the first thread (or the first module
    // cache) that loaded it, and does not run again.
    if (/^Module did not self-register/.test(String(cause && cause.message))) {
      const error = new Error(
        `Korvane.node (${file}) is loaded already in this process: by another thread (the main thread, or a Worker), ` +
          'or by this one before its module cache was cleared. It loads once per process, and only that first thread can use it. ' +
          'Load korvane in the one thread where the listener lives, and pass the results to the other threads ' +
          'over a MessagePort (node:worker_threads).',
        { cause },
      );
      error.code = cause.code;
      throw error;
    }
    // Node's words for a file of another ABI: "... NODE_MODULE_VERSION 115.
    // This version of Node.js requires NODE_MODULE_VERSION 127 ...".
    const other = /NODE_MODULE_VERSION (\d+)\. This version of Node\.js requires/.exec(String(cause && cause.message));
    if (!other) throw cause;
    const fix =
      file !== prebuild && fs.existsSync(prebuild)
        ? `Remove ${path.join(dir, 'build')} to use the prebuild ${prebuild}; "npm rebuild korvane" in the application does that too ` +
          '(on npm 12, after "npm install-scripts approve korvane").'
        : `Rebuild it ${REBUILD}.`;
    const error = new Error(`${file} was built for another Node (ABI ${other[1]}); this is ${target}.\n${fix}`, { cause });
    error.code = cause.code;
    throw error;
  }
}

const addon = load();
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
module.exports = { StartListenToResult, CallAsyncFunction, StopListenToResult, listen, call, Listener, KorvaneError };
