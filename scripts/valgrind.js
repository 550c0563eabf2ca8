'use strict';
// `npm run valgrind`: short end-to-end scenarios under valgrind's memcheck,
// against the normal build of the add-on and the "ok" fake backend: results
// (one without its NUL, one of 2,000 bytes) delivered and a stop of each
// form; and an exit while listening. Any memcheck error or definite leak fails.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runNodeGyp } = require('./build.js');

const root = path.resolve(__dirname, '..');
const testBuild = path.join(root, 'build-test');
const backend = path.join(testBuild, 'backends', 'ok');

function must(ok, what) {
  if (!ok) {
    console.error(`korvane: ${what} failed`);
    process.exit(1);
  }
}

must(runNodeGyp(['build'], { cwd: root }) === 0, 'building the add-on');
must(spawnSync('cmake', ['-S', 'test', '-B', testBuild], { cwd: root, stdio: 'inherit' }).status === 0, 'configuring the test build');
must(spawnSync('cmake', ['--build', testBuild, '--parallel', '--target', 'fake_ok'], { cwd: root, stdio: 'inherit' }).status === 0, 'building the fake backend');

const scenarios = [
  {
    name: 'results, then a stop',
    body: `setTimeout(() => console.log('stop ' + korvane.StopListenToResult()), 500);`,
    out: ['stop true', 'results hello world,abc,2000'],
    lastLog: 'addon stopped listen ',
  },
  {
    name: 'results, then a stop with a callback',
    body: `setTimeout(() => console.log('stop ' + korvane.StopListenToResult(() => console.log('stopped'))), 500);`,
    out: ['stop true', 'results hello world,abc,2000', 'stopped'],
    lastLog: 'addon stopped listen ',
  },
  {
    name: 'process.exit(0) while listening',
    body: `setTimeout(() => process.exit(0), 500);`,
    out: [],
    lastLog: `free ${backend}/libsarnwick.so`,
  },
];

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-valgrind-'));
let failed = 0;
try {
  // A copy of node of our own, so that the log lands in <dir>/logs.
  const exe = path.join(dir, 'node');
  fs.copyFileSync(process.execPath, exe);
  fs.chmodSync(exe, 0o755);
  for (const s of scenarios) {
    const script = path.join(dir, 'scenario.js');
    fs.writeFileSync(script, `'use strict';
const korvane = require(${JSON.stringify(root)});
const got = [];
korvane.StartListenToResult(5, ${JSON.stringify(backend)}, (r) => got.push(r.length > 100 ? r.length : r),
  () => console.log('results ' + got.join(',')));
korvane.CallAsyncFunction('emit', 'hello world', 'cb');
korvane.CallAsyncFunction('emit_hex', '616263', 'cb');
korvane.CallAsyncFunction('emit_size', '2000', 'cb');
${s.body}
`);
    fs.rmSync(path.join(dir, 'logs'), { recursive: true, force: true });
    const started = Date.now();
    const args = [
      '--tool=memcheck',
      '--leak-check=full',
      '--errors-for-leak-kinds=definite',
      '--show-leak-kinds=definite',
      '--error-exitcode=99',
      '--num-callers=40',
      `--suppressions=${path.join(root, 'test', 'sanitizers', 'valgrind.supp')}`,
      exe,
      script,
    ];
    const run = spawnSync('valgrind', args, { cwd: dir, encoding: 'utf8' });
    const seconds = ((Date.now() - started) / 1000).toFixed(1);
    const out = (run.stdout || '').trim().split('\n').filter(Boolean);
    const log = fs.readFileSync(path.join(dir, 'logs', 'addon.log'), 'latin1').slice(0, -2).split('\r\n');
    const summary = /ERROR SUMMARY: (\d+) errors/.exec(run.stderr || '');
    const definite = /definitely lost: ([\d,]+) bytes/.exec(run.stderr || '');
    const ok =
      run.status === 0 &&
      summary && summary[1] === '0' &&
      JSON.stringify(out) === JSON.stringify(s.out) &&
      log[log.length - 1].endsWith(`\t${s.lastLog}`);
    console.log(`== valgrind, ${s.name}: exit ${run.status}, ${summary ? summary[1] : '?'} errors, ` +
      `definitely lost ${definite ? definite[1] : '0'} bytes, ${seconds} s`);
    if (!ok) {
      failed++;
      console.error(run.stderr);
      console.error(`stdout: ${JSON.stringify(out)}, expected ${JSON.stringify(s.out)}; last log line: ${log[log.length - 1]}`);
    }
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
