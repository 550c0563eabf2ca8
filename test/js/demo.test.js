'use strict';
// `npm run demo` under a node of its own in a temporary folder (as for a
// user whose node's folder is not writable): whichever way it ends, that
// folder, with its copy of node, is gone and nothing else is left in the
// temporary folder. One row per way to end.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { backendDir, repo, BINDING } = require('./harness');

const DEMO = path.join(repo, 'examples', 'demo.js');
const EXAMPLE = ['--backend', backendDir('example')];

const CASES = [
  { name: 'all results in', args: EXAMPLE, code: 0, output: /all results in; stopped/ },
  {
    name: 'the example backend built by the demo itself, as `npm run demo` does',
    args: [],
    code: 0,
    output: /backend .*build-examples\/backend\/libsarnwick\.so \((built just now|up to date)\)[\s\S]*all results in/,
    // The sanitizer runs preload their runtime into every child, the
    // compiler that cmake runs among them.
    skip: process.env.LD_PRELOAD ? 'not with a preloaded sanitizer runtime' : false,
  },
  {
    name: 'the add-on does not load',
    args: EXAMPLE,
    env: { KORVANE_PREBUILD: 'no-such-folder' },
    code: 1,
    // The loader's words: with KORVANE_BINDING=napi they name that build.
    output: BINDING === 'napi' ? /demo: Korvane\.node \(the Node-API build, which KORVANE_BINDING=napi asks for\) is not built for this Node/ : /demo: Korvane\.node is not built for this Node/,
  },
  { name: 'SIGINT to the demo mid-run', args: EXAMPLE, signal: 'SIGINT', output: /SIGINT: stopping the listener[\s\S]*ending by SIGINT/ },
  { name: 'SIGINT to its process group mid-run, as Ctrl-C sends it', args: EXAMPLE, signal: 'SIGINT', group: true, output: /SIGINT: stopping the listener[\s\S]*ending by SIGINT/ },
  { name: 'SIGTERM to the demo mid-run', args: EXAMPLE, signal: 'SIGTERM', output: /SIGTERM: stopping the listener[\s\S]*ending by SIGTERM/ },
];

function runDemo({ args, env = {}, signal, group }) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-demo-test-'));
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [DEMO, '--temp-node', ...args], {
      cwd: repo,
      env: { ...process.env, ...env, TMPDIR: tmp },
      detached: Boolean(group),
    });
    let output = '';
    let sent = false;
    const onData = (chunk) => {
      output += chunk;
      // Mid-run: the slow call (800 ms) is made and its result not in yet.
      if (signal && !sent && /call {3}sleep/.test(output)) {
        sent = true;
        process.kill(group ? -child.pid : child.pid, signal);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    const timer = setTimeout(() => process.kill(group ? -child.pid : child.pid, 'SIGKILL'), 30000);
    child.on('close', (code, endedBy) => {
      clearTimeout(timer);
      const left = fs.readdirSync(tmp);
      fs.rmSync(tmp, { recursive: true, force: true });
      resolve({ code, signal: endedBy, output, left, sent });
    });
  });
}

for (const row of CASES) {
  test(`demo: ${row.name}: its temporary folder is gone`, { skip: row.skip }, async () => {
    const run = await runDemo(row);
    const temp = /runs again under a (?:hard link|copy) of node at (.*)\/node;/.exec(run.output);
    assert.ok(temp, `the demo names its temporary folder\n${run.output}`);
    assert.match(run.output, row.output);
    if (row.signal) {
      assert.ok(run.sent, run.output);
      assert.doesNotMatch(run.output, /all results in/, 'the signal came mid-run');
      assert.deepEqual([run.code, run.signal], [null, row.signal], run.output);
    } else {
      assert.deepEqual([run.code, run.signal], [row.code, null], run.output);
    }
    assert.match(run.output, new RegExp(`\\(${temp[1].replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} is gone again`));
    assert.equal(fs.existsSync(temp[1]), false, `${temp[1]} is left`);
    assert.deepEqual(run.left, [], 'nothing else is left in the temporary folder');
  });
}
