'use strict';
// The hosts of the host pass (npm run test:hosts): the Node lines of
// scripts/node-lines.json, Bun and Deno, each running the Node-API build
// (KORVANE_BINDING=napi). The pinned Node lines, Bun and Deno come from the
// cache of scripts/node-lines.js, installed there by scripts/hosts.js, which
// also copies each executable once for the whole pass (KORVANE_HOST_COPIES);
// KORVANE_HOSTS=node20,bun names the ones to run.
const path = require('node:path');
const { runMany } = require('../js/stress-common');
const { pinnedLines, cachedNode, ensureTool } = require('../../scripts/node-lines.js');
const { repo } = require('../js/harness');

// Deno runs a .js file as an ES module unless the nearest package.json says
// "type": "commonjs"; a .cjs file is CommonJS wherever it is. It reads the
// environment and the files, and loads a .node file, only when allowed to.
const DENO_FLAGS = ['--allow-ffi', '--allow-env', '--allow-read', '--allow-write'];

// Without a sanitizer's runtime, which only node is run with, and with
// plain text on stderr.
const PLAIN = { LD_PRELOAD: '', NO_COLOR: '1', DENO_NO_UPDATE_CHECK: '1' };

/** Every host: { name, label, exe, args(script), ext, commonjsNeedsType }, exe null when not at hand. */
function allHosts() {
  const lines = pinnedLines().map((entry) => {
    const node = cachedNode(entry);
    return {
      name: `node${entry.line}`,
      label: `Node ${node ? node.version : entry.node}`,
      exe: node && node.node,
      missing: node ? null : `Node ${entry.node} is not in the cache`,
      abi: node && node.abi,
      args: (script) => [script],
      ext: '.js',
    };
  });
  const tool = (name, label, more) => {
    const found = ensureTool(name, { quiet: true });
    return { name, label: `${label} ${found.version}`, exe: found.error ? null : found.bin, missing: found.error, ...more };
  };
  return [
    ...lines,
    tool('bun', 'Bun', { args: (script) => [script], ext: '.js' }),
    tool('deno', 'Deno', {
      args: (script, flags = DENO_FLAGS) => ['run', ...flags, script],
      ext: '.cjs',
      commonjsNeedsType: true,
      // Deno lets a program read /proc/self/maps only with every permission.
      procAccess: ['--allow-all'],
    }),
  ];
}

/** The hosts this run covers: every one, or those of KORVANE_HOSTS. */
function hosts() {
  const all = allHosts();
  const wanted = (process.env.KORVANE_HOSTS || '').split(',').filter(Boolean);
  for (const name of wanted) {
    if (!all.some((host) => host.name === name)) throw new Error(`KORVANE_HOSTS: no host "${name}" (${all.map((h) => h.name).join(', ')})`);
  }
  const copies = process.env.KORVANE_HOST_COPIES ? JSON.parse(process.env.KORVANE_HOST_COPIES) : {};
  return all
    .filter((host) => wanted.length === 0 || wanted.includes(host.name))
    .map((host) => {
      if (!host.exe) throw new Error(`${host.name}: ${host.missing} (scripts/hosts.js installs it)`);
      const copy = copies[host.name];
      return { ...host, exe: copy || host.exe, copied: Boolean(copy), env: { ...PLAIN, KORVANE_BINDING: 'napi' } };
    });
}

/** The host as it runs a scenario that reads /proc/self/maps. */
function withProcAccess(host) {
  return host.procAccess ? { ...host, args: (script) => host.args(script, host.procAccess) } : host;
}

// KORVANE_HOST_RUNS=200 runs each row that many times (a few at once), as
// a new exit or race row must pass before it is trusted; the pass runs each
// once.
const RUNS = Number(process.env.KORVANE_HOST_RUNS || 1);

/** Runs `row()` (a scenario and its checks) RUNS times; every run must pass. */
async function everyRun(row) {
  await runMany(RUNS, () => row(), 4);
}

// The file that KORVANE_BINDING=napi loads.
const NAPI_FILE = path.join(repo, 'build', 'Release', 'Korvane_napi.node');

module.exports = { hosts, allHosts, withProcAccess, everyRun, DENO_FLAGS, NAPI_FILE };
