'use strict';
// korvane.listen() and korvane.call(): events, async iteration, stop() as a
// Promise, an AbortSignal, the replacement by a second listen(), and the
// argument checks.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { runScenario, backendDir } = require('./harness');
const { PRELUDE, libPath, lines, assertInOrder, story } = require('./listening');
const { slow } = require('./stress-common');

// `await using` and `using` parse from Node 24 on; Symbol.asyncDispose and
// Symbol.dispose work on every line.
const parses = (source) => {
  try {
    new Function(source);
    return true;
  } catch {
    return false;
  }
};
const AWAIT_USING = parses('return async () => { await using held = null; }');
const USING = parses('{ using held = null; }');

const STOP_TAIL = ['start', `free ${libPath('ok')}`, 'addon stopped listen '];

// `logTail()`: the last three log messages now, but for the surface's own
// count of results that a loop left as it stopped the listener.
const SETUP = `${PRELUDE}
const logTail = () => {
  const text = require('node:fs').readFileSync(require('node:path').join(HERE, 'logs', 'addon.log'), 'latin1');
  const messages = text.split('\\r\\n').filter(Boolean).map((line) => line.slice(line.indexOf('\\t') + 1));
  return JSON.stringify(messages.filter((message) => !message.startsWith('listener ended with ')).slice(-3));
};
const tail = ${JSON.stringify(JSON.stringify(STOP_TAIL))};
`;

function assertClean(run) {
  assert.equal(run.timedOut, false, story(run));
  assert.equal(run.signal, null, story(run));
  assert.equal(run.code, 0, story(run));
  assert.equal(run.stderr, '', story(run));
}

describe('a Listener', { concurrency: 4 }, () => {
  const rows = [
    {
      name: "emits 'result' in order and 'end' once; stop() resolves after it, with the stop complete",
      source: `const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
out('folder:' + listener.folder);
listener.on('result', (r) => {
  out('result:' + r);
  if (r === 'r4') listener.stop().then((value) => out('stopped:' + value + ':' + (logTail() === tail)));
});
listener.on('end', (...args) => out('end:' + args.length));
korvane.call('emit_n', '5', '');`,
      stdout: [`folder:${backendDir('ok')}`, 'result:r0', 'result:r1', 'result:r2', 'result:r3', 'result:r4', 'end:0', 'stopped:undefined:true'],
    },
    {
      name: 'is an async iterable whose loop ends when the listener is stopped elsewhere',
      source: `const listener = korvane.listen(backend('ok'));
korvane.call('emit_n', '3', '');
(async () => {
  for await (const r of listener) {
    out('got:' + r);
    if (r === 'r2') setTimeout(() => listener.stop().then(() => out('stopped')), 20);
  }
  out('loop ended');
})();`,
      stdout: ['got:r0', 'got:r1', 'got:r2', 'loop ended', 'stopped'],
    },
    {
      name: 'is stopped by a break out of its loop, which waits for the stop',
      source: `const listener = korvane.listen(backend('ok'));
listener.on('end', () => out('end'));
korvane.call('emit_n', '10', '');
(async () => {
  for await (const r of listener) {
    out('got:' + r);
    if (r === 'r1') break;
  }
  out('after the loop:' + (logTail() === tail));
})();`,
      stdout: ['got:r0', 'got:r1', 'end', 'after the loop:true'],
    },
    {
      name: 'is stopped by a throw out of its loop',
      source: `const listener = korvane.listen(backend('ok'));
korvane.call('emit_n', '10', '');
(async () => {
  try {
    for await (const r of listener) if (r === 'r0') throw new Error('out of the loop');
  } catch (error) {
    out('caught:' + error.message + ':' + (logTail() === tail));
  }
})();`,
      stdout: ['caught:out of the loop:true'],
    },
    {
      name: 'hands each result to every loop and handler, and two next() calls at once get two results',
      source: `const listener = korvane.listen(backend('ok'));
const seen = { a: [], b: [], event: [] };
listener.on('result', (r) => seen.event.push(r));
const collect = async (name) => { for await (const r of listener) seen[name].push(r); };
const done = Promise.all([collect('a'), collect('b')]);
const it = listener[Symbol.asyncIterator]();
Promise.all([it.next(), it.next()]).then((pair) => out('pair:' + pair.map((p) => p.value).join(',')));
korvane.call('emit_n', '3', '');
setTimeout(() => listener.stop(), 200);
done.then(() => out(JSON.stringify(seen)));`,
      stdout: ['pair:r0,r1', JSON.stringify({ a: ['r0', 'r1', 'r2'], b: ['r0', 'r1', 'r2'], event: ['r0', 'r1', 'r2'] })],
    },
    {
      name: 'is stopped by its AbortSignal; its loop takes what it had not reached, then throws the AbortError once stopped',
      source: `const controller = new AbortController();
const reason = new RangeError('gave up');
const listener = korvane.listen(backend('ok'), { signal: controller.signal });
listener.on('result', (r) => { out('result:' + r); controller.abort(reason); });
listener.on('end', () => out('end'));
korvane.call('emit', 'one', '');
(async () => {
  try {
    for await (const r of listener) out('got:' + r);
    out('loop ended without an error');
  } catch (error) {
    out(['caught', error.name, error.code, error.cause === reason, error instanceof Error, logTail() === tail].join(':'));
  }
  await listener.stop();
  out('stopped');
})();`,
      // The loop's turn comes after the handler's, in a later microtask.
      stdout: ['result:one', 'got:one', 'end', 'caught:AbortError:ABORT_ERR:true:true:true', 'stopped'],
    },
    {
      // No next() waits when the stop is done: the loop's next call throws.
      name: 'is stopped by an abort while its loop body is busy; the loop then throws the AbortError',
      source: `const controller = new AbortController();
const reason = new RangeError('gave up');
const listener = korvane.listen(backend('ok'), { signal: controller.signal });
listener.on('end', () => out('end'));
korvane.call('emit', 'one', '');
(async () => {
  try {
    for await (const r of listener) {
      out('got:' + r);
      controller.abort(reason);
      await listener.stop();
      out('body done');
    }
    out('loop ended without an error');
  } catch (error) {
    out(['caught', error.name, error.code, error.cause === reason, logTail() === tail].join(':'));
  }
})();`,
      stdout: ['got:one', 'end', 'body done', 'caught:AbortError:ABORT_ERR:true:true'],
    },
    {
      // Results come faster than the loop takes them, so its buffer grows
      // past a thousand and is cut down again and again while it holds the
      // listener back; each one must still come once, in order.
      name: 'is iterated by a loop that awaits per result: a burst of 5,000 all comes, in order',
      source: `const listener = korvane.listen(backend('ok'), { intervalMs: 1 });
korvane.call('emit_n', '5000', '');
let count = 0;
let wrong = 0;
// A loop held for good gets nothing for seconds: it is told, and ends.
let seen = -1;
setInterval(() => {
  if (count === seen) {
    out('stalled at:' + count);
    process.exit(0);
  }
  seen = count;
}, ${5000 * slow}).unref();
(async () => {
  for await (const r of listener) {
    if (r !== 'r' + count) wrong += 1;
    count += 1;
    await new Promise(setImmediate);
    if (count === 5000) break;
  }
  out('loop:' + count + ' wrong:' + wrong);
})();`,
      stdout: ['loop:5000 wrong:0'],
    },
    {
      name: "is stopped by an abort while two loops wait: both throw the AbortError, after 'end'",
      source: `const controller = new AbortController();
const listener = korvane.listen(backend('ok'), { signal: controller.signal });
listener.on('end', () => out('end'));
const loop = async (name) => {
  try {
    for await (const r of listener) out(name + ' got:' + r);
  } catch (error) {
    return name + ':' + error.name + ':' + (error.cause === controller.signal.reason);
  }
  return name + ': no error';
};
Promise.all([loop('a'), loop('b')]).then((ends) => out(ends.join(',')));
listener.stop().then(() => out('stop() resolved'));
controller.abort();`,
      stdout: ['end', 'stop() resolved', 'a:AbortError:true,b:AbortError:true'],
    },
    {
      name: 'is stopped by Symbol.asyncDispose, as by stop()',
      source: `const listener = korvane.listen(backend('ok'));
listener.on('end', () => out('end'));
korvane.call('noop', '', '');
const disposing = listener[Symbol.asyncDispose]();
out('same promise:' + (disposing === listener.stop()));
disposing.then((value) => out('disposed:' + value + ':' + (logTail() === tail)));`,
      stdout: ['same promise:true', 'end', 'disposed:undefined:true'],
    },
    {
      name: 'is asked to stop by Symbol.dispose, which returns at once, as stop() asks',
      // Nothing else stops it: without the stop the process would not end.
      source: `const listener = korvane.listen(backend('ok'));
listener.on('end', () => out('end'));
korvane.call('noop', '', '');
out('disposed:' + listener[Symbol.dispose]());
process.on('exit', () => out('at exit:' + (logTail() === tail)));`,
      stdout: ['disposed:undefined', 'end', 'at exit:true'],
    },
    {
      name: 'that has ended resolves stop() at once and iterates nothing',
      source: `const listener = korvane.listen(backend('ok'));
listener.on('end', async () => {
  out('end');
  await listener.stop();
  for await (const r of listener) out('got:' + r);
  out('nothing to iterate');
});
korvane.StopListenToResult();`,
      stdout: ['end', 'nothing to iterate'],
    },
  ];
  if (AWAIT_USING) {
    rows.push({
      name: 'is stopped at the end of an `await using` block',
      source: `(async () => {
  {
    await using listener = korvane.listen(backend('ok'));
    listener.on('end', () => out('end'));
    const first = new Promise((resolve) => listener.once('result', resolve));
    korvane.call('emit', 'one', '');
    out('got:' + (await first));
    out('block ends');
  }
  out('after the block:' + (logTail() === tail));
})();`,
      stdout: ['got:one', 'block ends', 'end', 'after the block:true'],
    });
  }
  if (USING) {
    rows.push({
      name: 'is asked to stop at the end of a `using` block, and the block does not wait',
      source: `{
  using listener = korvane.listen(backend('ok'));
  listener.on('end', () => out('end'));
  korvane.call('noop', '', '');
  out('block ends');
}
out('after the block');
process.on('exit', () => out('at exit:' + (logTail() === tail)));`,
      stdout: ['block ends', 'after the block', 'end', 'at exit:true'],
    });
  }
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(SETUP + row.source, { timeoutMs: 15000 * slow });
      assertClean(run);
      assert.deepEqual(lines(run), row.stdout, story(run));
      assert.equal(run.log.filter((line) => line === 'addon stopped listen ').length, 1, story(run));
    });
  }
});

test("a second listen() replaces the first: the first's 'end' and loop end, its stop() leaves the second running", async () => {
  const run = await runScenario(
    `${SETUP}
const first = korvane.listen(backend('ok'));
first.on('end', () => out('first end'));
(async () => {
  for await (const r of first) out('first got:' + r);
  out('first loop ended');
})();
korvane.call('emit', 'one', '');
first.once('result', () => setTimeout(() => {
  const second = korvane.listen(backend('ok'));
  second.on('result', (r) => {
    out('second got:' + r);
    second.stop().then(() => out('second stopped'));
  });
  first.stop().then(() => {
    out('first stopped');
    korvane.call('emit', 'two', '');
  });
}, 20));
`,
    { timeoutMs: 15000 * slow },
  );
  assertClean(run);
  const got = lines(run);
  assertInOrder(got, ['first got:one', 'first end', 'first stopped', 'second got:two', 'second stopped'], 'stdout');
  assertInOrder(got, ['first got:one', 'first loop ended', 'second got:two'], 'stdout');
  // Only the second listener's stop stopped the engine.
  assert.equal(run.log.filter((line) => line === 'addon stopped listen ').length, 1, story(run));
  assert.ok(run.log.includes('stopping the running listener first'), story(run));
});

test("call() hands the backend its three texts, and '' for a callback text left out", async () => {
  const run = await runScenario(
    `${SETUP}
const listener = korvane.listen(backend('ok'));
const got = [];
listener.on('result', (r) => { got.push(r); if (got.length === 2) { got.forEach(out); listener.stop(); } });
out('returned:' + korvane.call('echo_args', '42', 'cb'));
out('returned:' + korvane.call('echo_args', 'p'));
`,
    { timeoutMs: 15000 * slow },
  );
  assertClean(run);
  assert.deepEqual(
    lines(run),
    ['returned:0', 'returned:0', '{"name":"echo_args","param":"42","callback":"cb"}', '{"name":"echo_args","param":"p","callback":""}'],
    story(run),
  );
});

// Texts only: what the raw function would make text of is refused before
// anything native runs, with Node's code, the stack from the caller's line.
describe('call() refuses what is not text', { concurrency: 4 }, () => {
  const rows = [
    { name: 'a function as the callback text', args: `'upper', 'p', () => 'callback'`, argument: 'callbackText', received: 'Received function <anonymous>' },
    { name: 'a function as the name', args: `function upper() {}, 'p', ''`, argument: 'name', received: 'Received function upper' },
    { name: 'a BigInt parameter', args: `'upper', 10n, ''`, argument: 'param', received: 'Received type bigint (10n)' },
    { name: 'a Symbol parameter', args: `'upper', Symbol('s'), ''`, argument: 'param', received: 'Received type symbol (Symbol(s))' },
    { name: 'a Symbol name', args: `Symbol(), 'p', ''`, argument: 'name', received: 'Received type symbol (Symbol())' },
    { name: 'a Symbol callback text', args: `'upper', 'p', Symbol.iterator`, argument: 'callbackText', received: 'Received type symbol (Symbol(Symbol.iterator))' },
    { name: 'no parameter', args: `'upper'`, argument: 'param', received: 'Received undefined' },
    { name: 'no name', args: ``, argument: 'name', received: 'Received undefined' },
    { name: 'a number parameter', args: `'upper', 42, ''`, argument: 'param', received: 'Received type number (42)' },
    { name: 'a String object as the name', args: `new String('upper'), 'p', ''`, argument: 'name', received: 'Received an instance of String' },
    { name: 'null as the callback text', args: `'upper', 'p', null`, argument: 'callbackText', received: 'Received null' },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(
        `${SETUP}
korvane.listen(backend('ok')).stop();
function caller() {
  korvane.call(${row.args});
}
try {
  caller();
  out('called');
} catch (error) {
  out('threw:' + error.name + ':' + error.code);
  out('message:' + error.message);
  out('first frame:' + error.stack.split('\\n')[1].trim());
}
`,
      );
      assertClean(run);
      const [threw, message, frame] = lines(run);
      assert.equal(threw, 'threw:TypeError:ERR_INVALID_ARG_TYPE', story(run));
      assert.equal(message, `message:The "${row.argument}" argument must be of type string. ${row.received}`, story(run));
      assert.match(frame, /^first frame:at caller \(.*scenario\.js:\d+:\d+\)$/, story(run));
      assert.ok(!run.log.some((line) => line.startsWith('begin call func')), story(run));
    });
  }
});

describe('listen() refuses bad arguments before it starts anything', { concurrency: 4 }, () => {
  const TYPE = 'TypeError:ERR_INVALID_ARG_TYPE';
  const RANGE = 'RangeError:ERR_OUT_OF_RANGE';
  const rows = [
    { name: 'no folder', args: '', error: TYPE },
    { name: 'a folder that is not a string', args: `42`, error: TYPE },
    { name: 'a folder that is a String object', args: `new String(backend('ok'))`, error: TYPE },
    { name: 'an empty folder', args: `''`, error: TYPE },
    { name: 'a folder with a NUL in it', args: `backend('ok') + '\\0/elsewhere'`, error: 'TypeError:ERR_INVALID_ARG_VALUE' },
    { name: 'options not an object', args: `backend('ok'), 5`, error: TYPE },
    { name: 'options null', args: `backend('ok'), null`, error: TYPE },
    { name: 'an interval that is not a number', args: `backend('ok'), { intervalMs: '10' }`, error: TYPE },
    { name: 'an interval of NaN', args: `backend('ok'), { intervalMs: NaN }`, error: RANGE },
    { name: 'an interval of Infinity', args: `backend('ok'), { intervalMs: Infinity }`, error: RANGE },
    { name: 'a fractional interval', args: `backend('ok'), { intervalMs: 2.5 }`, error: RANGE },
    { name: 'a negative interval', args: `backend('ok'), { intervalMs: -1 }`, error: RANGE },
    { name: 'an interval one past the longest pause', args: `backend('ok'), { intervalMs: 4294968 }`, error: RANGE },
    { name: 'an interval of 2^32', args: `backend('ok'), { intervalMs: 2 ** 32 }`, error: RANGE },
    { name: 'a signal that is not an AbortSignal', args: `backend('ok'), { signal: {} }`, error: TYPE },
    {
      name: 'a signal that only looks like one',
      args: `backend('ok'), { signal: { aborted: false, reason: undefined, addEventListener() {}, removeEventListener() {} } }`,
      error: TYPE,
    },
    { name: 'a signal made from its prototype', args: `backend('ok'), { signal: Object.create(AbortSignal.prototype) }`, error: TYPE },
    { name: 'a signal null', args: `backend('ok'), { signal: null }`, error: TYPE },
    {
      // Its brand check passes through a Proxy; the Proxy is refused itself.
      name: 'a Proxy around a real AbortSignal',
      args: `backend('ok'), { signal: new Proxy(new AbortController().signal, {}) }`,
      error: TYPE,
      message: 'must be a real AbortSignal, not a Proxy around one. Received a Proxy',
    },
    { name: 'a folder that is a Symbol', args: `Symbol('f')`, error: TYPE, message: 'Received type symbol (Symbol(f))' },
    { name: 'options that are a Symbol', args: `backend('ok'), Symbol()`, error: TYPE, message: 'Received type symbol (Symbol())' },
    { name: 'an interval that is a Symbol', args: `backend('ok'), { intervalMs: Symbol() }`, error: TYPE, message: 'Received type symbol (Symbol())' },
    { name: 'a signal that is a Symbol', args: `backend('ok'), { signal: Symbol() }`, error: TYPE, message: 'Received type symbol (Symbol())' },
    // A BigInt is described as Node describes it, not left to JSON.stringify.
    { name: 'a folder that is a BigInt', args: `10n`, error: TYPE, message: 'Received type bigint (10n)' },
    { name: 'options that are a BigInt', args: `backend('ok'), 5n`, error: TYPE, message: 'Received type bigint (5n)' },
    { name: 'an interval that is a BigInt', args: `backend('ok'), { intervalMs: 10n }`, error: TYPE, message: 'Received type bigint (10n)' },
    { name: 'a signal that is a BigInt', args: `backend('ok'), { signal: 1n }`, error: TYPE, message: 'Received type bigint (1n)' },
    {
      name: 'an interval that is a long BigInt',
      args: `backend('ok'), { intervalMs: 2n ** 200n }`,
      error: TYPE,
      message: 'Received type bigint (1606938044258990275541962...)',
    },
    {
      name: 'a signal aborted already: an AbortError whose cause is the reason',
      args: `backend('ok'), { signal: AbortSignal.abort(reason) }`,
      error: 'AbortError:ABORT_ERR:cause',
    },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const run = await runScenario(
        `${SETUP}
const reason = new RangeError('gave up');
function caller() {
  korvane.listen(${row.args});
}
try {
  caller();
  out('started');
} catch (error) {
  out('threw:' + error.name + ':' + error.code + (error.cause === reason ? ':cause' : ''));
  out('message:' + error.message);
  out('first frame:' + error.stack.split('\\n')[1].trim());
}
`,
      );
      assertClean(run);
      assert.deepEqual(lines(run).slice(0, 1), [`threw:${row.error}`], story(run));
      assert.equal(lines(run).length, 3, story(run));
      if (row.message !== undefined) assert.ok(lines(run)[1].endsWith(row.message), story(run));
      // The stack starts at the caller's line, as Node's own errors' do.
      assert.match(lines(run)[2], /^first frame:at caller \(.*scenario\.js:\d+:\d+\)$/, story(run));
      assert.deepEqual(run.log, [], story(run));
      assert.deepEqual(run.trace, [], story(run));
    });
  }

  // The bounds themselves are taken, as the add-on's interval line shows.
  for (const intervalMs of [0, 4294967]) {
    test(`an interval of ${intervalMs} is taken`, async () => {
      const run = await runScenario(
        `${SETUP}
const listener = korvane.listen(backend('ok'), { intervalMs: ${intervalMs} });
listener.stop().then(() => out('stopped'));
`,
      );
      assertClean(run);
      assert.deepEqual(lines(run), ['stopped'], story(run));
      assert.equal(run.log[0], `begin listen to dll at interval of ${intervalMs} ms`, story(run));
    });
  }
});

test('a relative folder is taken against the working directory at listen() time', async () => {
  const run = await runScenario(
    `${SETUP}
process.chdir(BACKENDS);
const listener = korvane.listen('ok');
out('folder:' + listener.folder);
// The library is opened by the first call, from another directory.
process.chdir(HERE);
listener.once('result', (r) => { out('result:' + r); listener.stop(); });
korvane.call('emit', 'from ok', '');
`,
    { timeoutMs: 15000 * slow },
  );
  assertClean(run);
  assert.deepEqual(lines(run), [`folder:${backendDir('ok')}`, 'result:from ok'], story(run));
  assert.ok(run.log.includes(`try load dll :${libPath('ok')}`), story(run));
});

test("events.on(listener, 'result') leaves one loop without stopping the listener", async () => {
  const run = await runScenario(
    `${SETUP}
const { on } = require('node:events');
const listener = korvane.listen(backend('ok'));
korvane.call('emit', 'one', '');
(async () => {
  for await (const [r] of on(listener, 'result')) {
    out('loop got:' + r);
    break;
  }
  out('loop left');
  listener.once('result', (r) => {
    out('still listening:' + r);
    listener.stop().then(() => out('stopped'));
  });
  korvane.call('emit', 'two', '');
})();
`,
    { timeoutMs: 15000 * slow },
  );
  assertClean(run);
  assert.deepEqual(lines(run), ['loop got:one', 'loop left', 'still listening:two', 'stopped'], story(run));
  assert.equal(run.log.filter((line) => line === 'addon stopped listen ').length, 1, story(run));
});

test('listeners replaced in one turn let go of their shared AbortSignal at once', async () => {
  const run = await runScenario(
    `${SETUP}
process.on('warning', (warning) => out('warning:' + warning.name));
const controller = new AbortController();
let ended = 0;
let last;
for (let i = 0; i < 12; i++) {
  last = korvane.listen(backend('ok'), { signal: controller.signal });
  last.on('end', () => { ended += 1; });
}
// Only the running listener still waits for the signal.
setTimeout(() => {
  controller.abort();
  last.stop().then(() => out('ended:' + ended));
}, 50);
`,
    { timeoutMs: 15000 * slow },
  );
  assertClean(run);
  assert.deepEqual(lines(run), ['ended:12'], story(run));
  assert.equal(run.log.filter((line) => line === 'stopping the running listener first').length, 11, story(run));
  assert.equal(run.log.filter((line) => line === 'addon stopped listen ').length, 1, story(run));
});
