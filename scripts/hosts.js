'use strict';
// `npm run test:hosts [HOST...]`: the host pass. Runs the README's programs,
// the surface, delivery and the bound, the stops and the process's ends
// (test/hosts/) under each Node line of scripts/node-lines.json, Bun and
// Deno, each with the Node-API build (build/Release/Korvane_napi.node). The
// pinned Node lines, Bun and Deno come from the npm registry into the cache
// of scripts/node-lines.js once per machine (tools "bun" and "deno" of
// scripts/node-lines.json); the add-on and the fake backends are brought up
// to date as `npm test` builds them.
//
//   node scripts/hosts.js [node20|node22|node24|node26|bun|deno ...]   default: all
//
// Prints one line per host (tests passed and failed, time), the failing
// tests above them; the whole TAP output is in build-test/hosts.log.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runNodeGyp } = require('./build.js');
const { pinnedLines, ensureNode, ensureTool, ensureBackends, runTests, root } = require('./node-lines.js');

const TIMEOUT_MS = 10 * 60 * 1000;

function fail(message) {
  console.error(`hosts: ${message}`);
  process.exit(1);
}

// Each host's executable, installed into the cache when it is not there.
const installers = new Map([
  ...pinnedLines().map((entry) => [`node${entry.line}`, () => ensureNode(entry).node]),
  ...['bun', 'deno'].map((name) => [
    name,
    () => {
      const tool = ensureTool(name);
      if (tool.error) fail(tool.error);
      return tool.bin;
    },
  ]),
]);
const wanted = process.argv.slice(2);
for (const name of wanted) if (!installers.has(name)) fail(`no host "${name}"; usage: node scripts/hosts.js [${[...installers.keys()].join('|')} ...]`);
const names = wanted.length ? wanted : [...installers.keys()];

// One copy of each executable for the whole pass (Bun and Deno are 100 MB
// and more), which each scenario hard-links: the logs land beside the links,
// never in the cache.
const copies = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-hosts-'));
process.on('exit', () => fs.rmSync(copies, { recursive: true, force: true }));
const copied = {};
for (const name of names) {
  const exe = installers.get(name)();
  const dir = path.join(copies, name);
  fs.mkdirSync(dir);
  copied[name] = path.join(dir, path.basename(exe));
  fs.copyFileSync(exe, copied[name]);
  fs.chmodSync(copied[name], 0o755);
}

console.log('== build the add-on');
if (!fs.existsSync(path.join(root, 'build', 'config.gypi')) && runNodeGyp(['configure'], { cwd: root }) !== 0) process.exit(1);
if (runNodeGyp(['build'], { cwd: root }) !== 0) process.exit(1);
const napi = path.join(root, 'build', 'Release', 'Korvane_napi.node');
if (!fs.existsSync(napi)) fail(`the build made no ${path.relative(root, napi)}`);
const backends = ensureBackends();

/** Per host (the top-level suites of each file): { pass, fail, todo, ms, failures }. */
function readTap(text) {
  const byHost = new Map();
  let host = null;
  const lines = text.split('\n');
  for (const [at, line] of lines.entries()) {
    const suite = /^# Subtest: (.*)$/.exec(line);
    if (suite) {
      host = suite[1];
      if (!byHost.has(host)) byHost.set(host, { pass: 0, fail: 0, todo: 0, ms: 0, failures: [], reasons: new Set() });
      continue;
    }
    const entry = host && byHost.get(host);
    const result = /^ {4}(ok|not ok) \d+ - (.*?)( # TODO.*)?$/.exec(line);
    if (entry && result) {
      if (result[3]) {
        entry.todo += 1;
        entry.reasons.add(result[3].replace(/^ # TODO ?/, ''));
      } else if (result[1] === 'ok') {
        entry.pass += 1;
      } else {
        entry.fail += 1;
        const detail = [];
        for (let next = at + 1; next < lines.length && !/^ {6}\.\.\.$/.test(lines[next]) && detail.length < 60; next += 1) detail.push(lines[next]);
        entry.failures.push({ name: result[2], detail });
      }
    }
    const ended = /^(ok|not ok) \d+ - (.*)$/.exec(line);
    if (ended) {
      const duration = /duration_ms: ([\d.]+)/.exec(lines.slice(at + 1, at + 4).join('\n'));
      if (byHost.has(ended[2]) && duration) byHost.get(ended[2]).ms += Number(duration[1]);
      host = null;
    }
  }
  return byHost;
}

const files = fs
  .readdirSync(path.join(root, 'test', 'hosts'))
  .filter((name) => name.endsWith('.test.js'))
  .sort()
  .map((name) => path.join('test', 'hosts', name));
const log = path.join(root, 'build-test', 'hosts.log');
console.log(`== node --test test/hosts/ under ${names.join(', ')} (log: ${path.relative(root, log)})`);
const env = { ...process.env, KORVANE_TEST_BACKENDS: backends, KORVANE_HOSTS: names.join(','), KORVANE_HOST_COPIES: JSON.stringify(copied) };
runTests(process.execPath, files, { env, log, timeoutMs: TIMEOUT_MS }).then(({ code, signal, tap, seconds }) => {
  const byHost = readTap(tap);
  let ok = code === 0 && signal === null;
  const summary = [];
  for (const [host, entry] of byHost) {
    for (const failure of entry.failures) console.log(`not ok - ${host}: ${failure.name}\n${failure.detail.join('\n')}`);
    ok = ok && entry.fail === 0 && entry.pass > 0;
    summary.push(
      `hosts: ${host.padEnd(16)} ${entry.fail === 0 && entry.pass > 0 ? 'ok  ' : 'FAIL'}  ${entry.pass} passed, ${entry.fail} failed` +
        (entry.todo ? `, ${entry.todo} todo` : '') +
        `  (${(entry.ms / 1000).toFixed(1)} s of tests)` +
        [...entry.reasons].map((reason) => `\n    todo: ${reason}`).join(''),
    );
  }
  if (byHost.size !== names.length) ok = false;
  console.log(`${summary.join('\n')}\nhosts: ${seconds.toFixed(0)} s in all${code !== 0 || signal ? `, node --test ended ${signal || `with ${code}`}` : ''}`);
  if (!ok) process.exit(1);
});
