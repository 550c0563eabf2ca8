'use strict';
// Runs node-gyp against the running Node's own headers, so that a build
// never downloads anything, and on every core the process may use (node-gyp
// runs make serially otherwise). Usage: node scripts/build.js [node-gyp args...]
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The install prefix's include/node, when its version matches this Node.
function localNodeDir() {
  const prefix = path.dirname(path.dirname(fs.realpathSync(process.execPath)));
  const header = path.join(prefix, 'include', 'node', 'node_version.h');
  let text;
  try {
    text = fs.readFileSync(header, 'utf8');
  } catch {
    return null;
  }
  const part = (name) => (text.match(new RegExp(`#define NODE_${name}_VERSION (\\d+)`)) || [])[1];
  const version = `v${part('MAJOR')}.${part('MINOR')}.${part('PATCH')}`;
  if (version !== process.version) {
    console.warn(`korvane: ${header} is ${version}, not ${process.version}; using node-gyp's default headers`);
    return null;
  }
  return prefix;
}

function nodeGypScript() {
  const candidates = [];
  if (process.env.npm_config_node_gyp) candidates.push(process.env.npm_config_node_gyp);
  try {
    candidates.push(require.resolve('node-gyp/bin/node-gyp.js'));
  } catch {
    // not installed beside us
  }
  const prefix = path.dirname(path.dirname(fs.realpathSync(process.execPath)));
  candidates.push(path.join(prefix, 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'));
  const found = candidates.find((file) => fs.existsSync(file));
  if (!found) {
    console.error(`korvane: node-gyp not found; looked at:\n  ${candidates.join('\n  ')}`);
    process.exit(1);
  }
  return found;
}

function runNodeGyp(args, { cwd = process.cwd() } = {}) {
  const nodedir = localNodeDir();
  const env = { ...process.env };
  // A nodedir from the user's npm configuration must not win over ours.
  delete env.npm_config_nodedir;
  const extra = nodedir ? [`--nodedir=${nodedir}`] : [];
  if ((args.includes('build') || args.includes('rebuild')) && !args.some((arg) => /^(-j|--jobs)\b/.test(arg))) {
    extra.push(`--jobs=${os.availableParallelism ? os.availableParallelism() : os.cpus().length}`);
  }
  const result = spawnSync(process.execPath, [nodeGypScript(), ...args, ...extra], {
    cwd,
    env,
    stdio: 'inherit',
  });
  return result.status === null ? 1 : result.status;
}

module.exports = { runNodeGyp, localNodeDir };

if (require.main === module) {
  const args = process.argv.slice(2);
  process.exit(runNodeGyp(args.length ? args : ['rebuild']));
}
