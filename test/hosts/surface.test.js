'use strict';
// The package's surface on each host, with the Node-API build: its exports
// in order, which Korvane.node is mapped, listen(), call(), Listener and
// KorvaneError, as an application meets them.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { runScenario, backendDir, repo } = require('../js/harness');
const { PRELUDE, lines, printed, story } = require('../js/listening');
const { hosts, withProcAccess, NAPI_FILE, everyRun } = require('./hosts');

const EXPORTS = [
  ['StartListenToResult', 'function', 0],
  ['CallAsyncFunction', 'function', 0],
  ['StopListenToResult', 'function', 0],
  ['listen', 'function', 1],
  ['call', 'function', 3],
  ['Listener', 'function', 1],
  ['KorvaneError', 'function', 2],
  // Which build loaded: 'napi' here.
  ['binding', 'string', 4],
];

// Each export of a module: [name, type, declared length].
const DESCRIBE = (expr) => `const loaded = ${expr};
console.log(JSON.stringify(Reflect.ownKeys(loaded).map((key) => [String(key), typeof loaded[key], loaded[key].length])));`;

// The NAN build's own exports, as the machine's node loads it: the Node-API
// build must have the same, in the same order.
const NAN_EXPORTS = JSON.parse(
  spawnSync(process.execPath, ['-e', DESCRIBE(`require(${JSON.stringify(path.join(repo, 'build', 'Release', 'Korvane.node'))})`)], {
    encoding: 'utf8',
  }).stdout,
);

// The Korvane.node files this process has mapped.
const MAPPED = `
const mapped = () => [...new Set(require('node:fs').readFileSync('/proc/self/maps', 'utf8').split('\\n')
  .map((line) => line.split(/\\s+/)[5]).filter((file) => file && /Korvane[^/]*\\.node$|\\.glibc\\.node$/.test(file)))];
`;

const SURFACE = `${PRELUDE}
const path = require('node:path');
const { listen, call, Listener, KorvaneError } = korvane;
out('exports:' + JSON.stringify(Reflect.ownKeys(korvane).map((key) => [String(key), typeof korvane[key], korvane[key].length])));
const caught = (fn) => {
  try { return { returned: fn() }; } catch (error) {
    return { code: error.code, korvane: error instanceof KorvaneError, error: error instanceof Error, name: error.name, library: error.library };
  }
};
out('no folder:' + JSON.stringify(caught(() => call('emit', 'x', ''))));
(async () => {
  const missing = listen(path.join(HERE, 'nowhere'));
  // Its polls find no library; that 'error' is not this row's.
  missing.on('error', () => {});
  out('missing:' + JSON.stringify(caught(() => call('emit', 'x', ''))));
  await missing.stop();
  const listener = listen(backend('ok'));
  out('listener:' + (listener instanceof Listener) + ' ' + listener.folder);
  out('logFile:' + listener.logFile);
  out('status:' + call('ret', '5', '') + ' ' + call('emit', 'one', '') + ' ' + call('emit', 'two', ''));
  listener.on('end', () => out('end'));
  for await (const text of listener) {
    out('result:' + text);
    if (text === 'two') break;
  }
  out('after the loop');
  // An AbortSignal ends the next listener.
  const controller = new AbortController();
  const aborted = listen(backend('ok'), { signal: controller.signal });
  aborted.on('end', () => out('aborted end'));
  call('emit', 'three', '');
  try {
    for await (const text of aborted) {
      out('result:' + text);
      controller.abort();
    }
  } catch (error) {
    out('loop threw:' + error.name + ' ' + error.code);
  }
  // A poll's failure is an 'error' event with a KorvaneError.
  const failing = listen(backend('no_poll'));
  failing.on('error', (error) => {
    out('error event:' + JSON.stringify({ code: error.code, korvane: error instanceof KorvaneError }));
    failing.stop();
  });
  call('emit', 'x', '');
})();
`;

for (const host of hosts()) {
  describe(host.label, () => {
    test('the exports in order, listen(), call(), Listener and KorvaneError', () =>
      everyRun(async () => {
        const run = await runScenario(SURFACE, { host, timeoutMs: 20000 });
        assert.deepEqual([run.code, run.signal, run.stderr], [0, null, ''], story(run));
        assert.deepEqual(JSON.parse(printed(run, 'exports')), EXPORTS, story(run));
        assert.deepEqual(JSON.parse(printed(run, 'no folder')), {
          code: 'ERR_KORVANE_NO_FOLDER', korvane: true, error: true, name: 'KorvaneError', library: '',
        });
        const nowhere = path.join(run.dir, 'nowhere', 'libsarnwick.so');
        assert.deepEqual(JSON.parse(printed(run, 'missing')), { code: 'ERR_KORVANE_LOAD', korvane: true, error: true, name: 'KorvaneError', library: nowhere });
        assert.deepEqual(lines(run).slice(3), [
          `listener:true ${backendDir('ok')}`,
          `logFile:${path.join(run.dir, 'logs', 'addon.log')}`,
          'status:5 0 0',
          'result:one',
          'result:two',
          'end',
          'after the loop',
          'result:three',
          'aborted end',
          'loop threw:AbortError ABORT_ERR',
          `error event:${JSON.stringify({ code: 'ERR_KORVANE_NO_EXPORT', korvane: true })}`,
        ], story(run));
        assert.ok(run.log.includes(`Load failed ${nowhere}: cannot open shared object file: No such file or directory`), story(run));
        assert.equal(run.log.filter((line) => line === 'addon stopped listen ').length, 4, story(run));
      }));

    test("the Node-API build's own exports are the NAN build's, in the same order", () =>
      everyRun(async () => {
        const run = await runScenario(DESCRIBE(`require(${JSON.stringify(NAPI_FILE)})`), { host, preamble: false });
        assert.deepEqual([run.code, run.signal, run.stderr], [0, null, ''], story(run));
        assert.deepEqual(JSON.parse(run.stdout), NAN_EXPORTS, story(run));
        assert.deepEqual(NAN_EXPORTS.slice(0, 3).map(([name]) => name), ['StartListenToResult', 'CallAsyncFunction', 'StopListenToResult']);
      }));

    // Which build each host takes: the Node-API one when KORVANE_BINDING
    // names it; when nothing does, the machine's node takes the NAN build of
    // build/Release, built for its ABI, and any other host the Node-API one
    // (another Node line passes over that NAN build of another ABI).
    const nan = host.abi === process.versions.modules ? path.join(repo, 'build', 'Release', 'Korvane.node') : null;
    for (const [binding, file] of [
      ['napi', NAPI_FILE],
      ['', nan || NAPI_FILE],
    ]) {
      const loaded = file === NAPI_FILE ? 'napi' : 'nan';
      test(`${binding ? `KORVANE_BINDING=${binding}` : 'without KORVANE_BINDING'} it loads ${path.relative(repo, file)} and says so`, (t) =>
        everyRun(async () => {
          const run = await runScenario(`${MAPPED}console.log(JSON.stringify({ binding: korvane.binding, mapped: mapped() }));`, {
            host: withProcAccess(host),
            env: { KORVANE_BINDING: binding },
          });
          assert.deepEqual([run.code, run.signal, run.stderr], [0, null, ''], story(run));
          const { binding: said, mapped } = JSON.parse(run.stdout);
          assert.equal(said, loaded, story(run));
          assert.ok(mapped.includes(file), story(run));
          // Asked for by name, the Node-API build is the only one opened. Left
          // to the loader, another Node line may first try the NAN build of
          // build/Release, made for another ABI, which stays mapped.
          if (binding) assert.deepEqual(mapped, [file], story(run));
          else if (mapped.length > 1) t.diagnostic(`also mapped: ${mapped.filter((other) => other !== file).join(', ')}`);
        }));
    }
  });
}
