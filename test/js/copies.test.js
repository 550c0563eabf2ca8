'use strict';
// Two copies of the add-on in one process (two installed versions: two
// Korvane.node files, each with statics of its own) reach the one backend.
// One of them listens at a time: the other's start is refused, and the one
// that listens keeps every result.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runScenario, addonFile, backendDir, repo } = require('./harness');
const { PRELUDE, lines, assertEnded, story } = require('./listening');

const REFUSED = /^another copy of Korvane listens in this process, not listening \(this copy: (.*)\)$/;

// `other` is the second copy, loaded from a file of its own, with the
// listen() surface over it.
const SETUP = `${PRELUDE}
const fs = require('node:fs');
const otherFile = require('node:path').join(HERE, 'other', 'Korvane.node');
fs.mkdirSync(require('node:path').dirname(otherFile));
fs.copyFileSync(${JSON.stringify(addonFile())}, otherFile);
const other = require(otherFile);
const otherSurface = require(${JSON.stringify(path.join(repo, 'lib', 'listener'))})(other, other);
const folder = backend('threaded');
const refusal = (f) => { try { f(); return 'none'; } catch (e) { return e.name + ' ' + e.code + ' ' + e.message; } };
`;

const rows = [
  {
    name: "the second copy's listen() and start are refused while the first listens",
    source: `const seen = [];
const first = korvane.listen(folder, { intervalMs: 1 });
first.on('result', (r) => { seen.push(r); if (seen.length === 60) { out('first:' + seen.join(',')); process.exit(0); } });
out('listen: ' + refusal(() => otherSurface.listen(folder, { intervalMs: 1 })));
out('start: ' + typeof other.StartListenToResult(1, folder, (r) => out('other result:' + r), () => out('other complete')));
// The other copy opens the library too: its calls still reach the backend.
other.CallAsyncFunction('noop', '', '');
// Over a while, so that a second poller would take its share.
let sent = 0;
const timer = setInterval(() => { korvane.call('emit', 'a' + sent); if (++sent === 60) clearInterval(timer); }, 2);`,
    stdout: [
      `listen: KorvaneError ERR_KORVANE_OTHER_COPY another copy of Korvane listens in this process: not listening to ${path.join('<folder>', 'libsarnwick.so')}: one copy of Korvane listens per process; this copy is <other>`,
      'start: undefined',
      `first:${Array.from({ length: 60 }, (_, i) => `a${i}`).join(',')}`,
    ],
    refusals: 2,
    refusedBy: 'other',
  },
  {
    // A start ends another library that its copy has open; refused, the
    // second copy's start on another folder must not stop the engine that
    // the first copy listens to.
    name: "the second copy's start on another folder leaves the first copy's backend running",
    source: `const first = korvane.listen(folder);
let seen = 0;
first.on('result', (r) => {
  out('first:' + r);
  if (++seen > 1) process.exit(0);
  // Refused, this start still names the folder, so the other copy's call
  // opens the library the first copy listens to.
  out('start: ' + typeof other.StartListenToResult(1, folder, () => {}, () => {}));
  other.CallAsyncFunction('noop', '', '');
  out('start: ' + typeof other.StartListenToResult(1, backend('ok'), () => {}, () => {}));
  korvane.call('emit', 'after');
});
korvane.call('emit', 'ready');`,
    stdout: ['first:ready', 'start: undefined', 'start: undefined', 'first:after'],
    refusals: 2,
    refusedBy: 'other',
    engineRuns: true,
  },
  {
    name: "the second copy listens once the first copy's listener has ended",
    source: `const first = korvane.listen(folder);
first.stop().then(() => {
  const second = otherSurface.listen(folder);
  second.on('result', (r) => { out('second:' + r); process.exit(0); });
  other.CallAsyncFunction('emit', 'b', '');
});`,
    stdout: ['second:b'],
    refusals: 0,
  },
  {
    name: 'the first copy listens again after the second copy stopped',
    source: `const second = otherSurface.listen(folder);
out('first while second listens: ' + refusal(() => korvane.listen(folder)).split(' ')[1]);
second.stop().then(() => {
  korvane.listen(folder).on('result', (r) => { out('first:' + r); process.exit(0); });
  korvane.call('emit', 'c');
});`,
    stdout: ['first while second listens: ERR_KORVANE_OTHER_COPY', 'first:c'],
    refusals: 1,
    refusedBy: 'first',
  },
];

describe('two copies of the add-on in one process', { concurrency: 4 }, () => {
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(SETUP + row.source, { timeoutMs: 15000 });
      assertEnded(run, { code: 0 });
      const other = path.join(run.dir, 'other', 'Korvane.node');
      const shown = lines(run).map((line) => line.split(other).join('<other>').split(backendDir('threaded')).join('<folder>'));
      assert.deepEqual(shown, row.stdout, story(run));
      // Logged by the copy that was refused, with its own file.
      const refused = run.log.map((line) => REFUSED.exec(line)).filter(Boolean);
      assert.equal(refused.length, row.refusals, story(run));
      for (const match of refused) assert.equal(match[1], row.refusedBy === 'other' ? other : addonFile(), story(run));
      if (row.engineRuns) assert.ok(!run.trace.includes('engine stopped'), story(run));

    });
  }
});

// Another process, of another user when this one is root, binds the name
// that the token of earlier builds bound (an abstract socket named by the
// pid namespace and the pid). Nothing of another process can refuse this
// process's listener, and the token shows nothing in /proc/net/unix.
const asRoot = process.getuid() === 0;
const SQUATTER = `import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(b'\\0' + sys.argv[1].encode())
print('bound', flush=True)
sys.stdin.read()
`;

test("another process that bound the old token's name does not stop the listener", async () => {
  const run = await runScenario(
    `${PRELUDE}
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const name = 'korvane-listener:' + fs.statSync('/proc/self/ns/pid').ino + ':' + process.pid;
// Of this process: names of Korvane's that carry its pid.
const korvaneSockets = () => fs.readFileSync('/proc/net/unix', 'utf8').split('\\n').filter((line) => line.includes('korvane') && line.includes(':' + process.pid));
const args = ['-c', ${JSON.stringify(SQUATTER)}, name];
// Without the sanitizer runtimes of a sanitizer pass: they are this process's.
const env = { PATH: process.env.PATH };
const squatter = ${asRoot}
  ? spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '/usr/bin/python3', ...args], { env, stdio: ['pipe', 'pipe', 'inherit'] })
  : spawn('/usr/bin/python3', args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
squatter.stdout.once('data', () => {
  out('squatted: ' + korvaneSockets().filter((line) => line.endsWith('@' + name)).length);
  const listener = korvane.listen(backend('threaded'), { intervalMs: 1 });
  listener.on('result', (r) => {
    out('result:' + r);
    out('shown: ' + korvaneSockets().length);
    squatter.stdin.end();
    process.exit(0);
  });
  korvane.call('emit', 'a');
});
`,
    { timeoutMs: 15000 },
  );
  assertEnded(run, { code: 0 });
  // Only the squatter's own socket is there, before and while listening.
  assert.deepEqual(lines(run), ['squatted: 1', 'result:a', 'shown: 1'], story(run));
  assert.ok(!run.log.some((line) => REFUSED.test(line)), story(run));
});
