'use strict';
// listen() and call(): an event, Promise and async-iterator surface in plain
// JavaScript over the functions of Korvane.node, with Node's argument checks
// and the backend's failures as KorvaneErrors.
const { EventEmitter } = require('node:events');
const path = require('node:path');
const { isProxy } = require('node:util').types;
const { KorvaneError, AbortError, callSite, noteFolder, invalidArgType, invalidArgValue, outOfRange } = require('./errors');
const { logWarner } = require('./logWarning');

const CREATE = Symbol('korvane.listen');
const kStarted = Symbol('korvane.started');
const kResult = Symbol('korvane.result');
const kEnd = Symbol('korvane.end');
const kWhenEnded = Symbol('korvane.whenEnded');
const kFault = Symbol('korvane.fault');
const kHoldSignal = Symbol('korvane.holdSignal');
const kReplaced = Symbol('korvane.replaced');

// The add-on's notice of a long wait for room while promises hold results.
const HELD_BACK = 'KORVANE_HELD_BACK';

// A handler's exception while the listener hands out held results: thrown
// on its own, as from any event handler, and the rest still go out.
function throwLater(error) {
  process.nextTick(() => {
    throw error;
  });
}

// A brand check: the getter throws for anything but a real AbortSignal. It
// looks the brand up as a property, which a Proxy passes on to its target:
// a Proxy is refused on its own, as the signal that listen() holds and lets
// go of must be the one that aborts.
const signalAborted = Object.getOwnPropertyDescriptor(AbortSignal.prototype, 'aborted').get;
function isAbortSignal(value) {
  if (value === null || typeof value !== 'object' || isProxy(value)) return false;
  try {
    signalAborted.call(value);
    return true;
  } catch {
    return false;
  }
}

/**
 * The surface over `raw`, the add-on's StartListenToResult,
 * CallAsyncFunction and StopListenToResult, and `native`, its
 * StartListenToResultWithFaults and CallAsyncFunctionWithStatus where the
 * add-on has them (without them failures stay in the log only), and its
 * Figures.
 */
function bind(raw, native = {}) {
  // A turn of handing out what a pause held, as the add-on's own turns; the
  // longest pause the add-on takes, in ms.
  const { turnMs: TURN_MS, turnResults: TURN_RESULTS, maxIntervalMs: MAX_INTERVAL_MS } = native.Figures;
  const startWithFaults = typeof native.StartListenToResultWithFaults === 'function' ? native.StartListenToResultWithFaults : null;
  const callWithStatus = typeof native.CallAsyncFunctionWithStatus === 'function' ? native.CallAsyncFunctionWithStatus : null;
  const warnIfLogFails = logWarner(native.TakeLogFailure);
  const writeLogLine = typeof native.WriteLogLine === 'function' ? native.WriteLogLine : () => {};
  const logFile = typeof native.LogFile === 'function' ? native.LogFile : () => undefined;
  // The Listener whose native listener runs, when listen() started it.
  let current = null;

  class Listener extends EventEmitter {
    #folder = undefined;
    #ended = false;
    #stopping = null;
    #onEnd = [];
    #feeds = new Set();
    #releaseSignal = null;
    // Set by an abort: the loops end with it once the stop is done.
    #abortError = null;
    // What waits to be handed out, in order: the results that came while
    // paused or while nothing took results, each with what settles the
    // promise the add-on holds it by, and the errors reported behind them.
    #paused = false;
    #held = [];
    #heldHead = 0;
    #handingOut = false;
    // The 'result' handler that called pause(), if one did (as events.on()'s
    // loop does): its removal ends the pause.
    #pausedBy = null;
    #inHandler = null;
    // Results whose 'result' handlers' promises are pending.
    #handlerPromises = 0;
    #saidHeldBack = false;
    // Results held at the end with nothing to take them.
    #unclaimed = 0;

    constructor(token) {
      if (token !== CREATE) throw new TypeError('a Listener is made by korvane.listen()');
      super();
    }

    /** The backend folder, with its first "app.asar" made "app.asar.unpacked". */
    get folder() {
      return this.#folder;
    }

    /**
     * How many results the listener held when it ended with no 'result'
     * handler and no loop to take them: 0 until then, and whenever
     * every result found a consumer.
     */
    get unclaimed() {
      return this.#unclaimed;
    }

    /**
     * The log this process writes: the absolute path of its addon.log, or
     * null when its last line could not be written (or there is no log).
     */
    get logFile() {
      try {
        return logFile() ?? null;
      } catch {
        return null;
      }
    }

    /**
     * Stops the listener, the backend's engine and closes the library,
     * without blocking the event loop; resolves once all of it is done,
     * after 'end'. A listener that was replaced or has ended stops nothing
     * else: its promise resolves once it has ended.
     */
    stop() {
      if (this.#stopping === null) {
        if (current === this) {
          this.#stopping = new Promise((resolve) => raw.StopListenToResult(() => resolve()));
        } else if (this.#ended) {
          this.#stopping = Promise.resolve();
        } else {
          this.#stopping = new Promise((resolve) => this[kWhenEnded](resolve));
        }
      }
      return this.#stopping;
    }

    /**
     * Delivers nothing from now on, to handlers and loops alike, until
     * resume(): the results that come meanwhile wait, counted against the
     * add-on's bound, so that once it is full the rest wait in the backend.
     * None is lost and the order is kept. A pause asked by a 'result'
     * handler (as events.on() asks it above its highWaterMark) ends when that
     * handler is removed, so that leaving such a loop lets the listener go
     * on. When the listener ends, what waits is handed out before 'end', to
     * the handlers and loops there are (what none takes is counted in
     * `unclaimed`).
     */
    pause() {
      if (!this.#paused) {
        this.#paused = true;
        this.#pausedBy = this.#inHandler;
      }
      return this;
    }

    /** Hands out what waited, in turns, and goes on delivering. */
    resume() {
      if (this.#paused) {
        this.#paused = false;
        this.#pausedBy = null;
        this.#handOutLater();
      }
      return this;
    }

    // A consumer that comes while results wait gets them first, in order.
    addListener(name, listener) {
      super.addListener(name, listener);
      if (name === 'result') this.#handOutLater();
      return this;
    }

    on(name, listener) {
      return this.addListener(name, listener);
    }

    prependListener(name, listener) {
      super.prependListener(name, listener);
      if (name === 'result') this.#handOutLater();
      return this;
    }

    removeListener(name, listener) {
      super.removeListener(name, listener);
      if (name === 'result' && this.#pausedBy !== null && !this.#listensWith(this.#pausedBy)) this.resume();
      return this;
    }

    off(name, listener) {
      return this.removeListener(name, listener);
    }

    removeAllListeners(...names) {
      super.removeAllListeners(...names);
      if (this.#pausedBy !== null && !this.#listensWith(this.#pausedBy)) this.resume();
      return this;
    }

    #listensWith(handler) {
      return this.rawListeners('result').includes(handler);
    }

    // Something that takes results: a 'result' handler or a loop.
    #hasConsumer() {
      return this.#feeds.size > 0 || this.listenerCount('result') > 0;
    }

    // Later, not now: handlers attached in the same turn all get what waits.
    #handOutLater() {
      if (!this.#paused && !this.#ended && this.#heldHead < this.#held.length) setImmediate(() => this.#handOut());
    }

    /** `await using`: the same as stop(). */
    [Symbol.asyncDispose]() {
      return this.stop();
    }

    /**
     * `using`: asks for the stop as stop() does and returns at once; the
     * block cannot wait, and the stop never blocks the event loop, so 'end'
     * and stop()'s promise come later.
     */
    [Symbol.dispose]() {
      void this.stop();
    }

    /**
     * The results from now on, until the listener ends. Leaving the loop
     * early (break, return, a throw) stops the listener and waits for the
     * stop. After an abort of its signal the loop takes the results it had
     * not reached, then throws the AbortError, once the stop is done.
     */
    [Symbol.asyncIterator]() {
      const listener = this;
      const buffered = [];
      let head = 0;
      // Pending next() calls, only while nothing is buffered.
      const waiting = [];
      // For each buffered result, what lets the listener count it as taken:
      // results the loop has not reached hold the listener back.
      const taken = [];
      let finished = this.#ended;
      let failure = null;
      const releaseAll = () => {
        for (let i = head; i < taken.length; i++) {
          const release = taken[i];
          taken[i] = undefined;
          if (release !== undefined) release();
        }
      };
      const feed = {
        result(text) {
          if (waiting.length > 0) {
            waiting.shift().resolve({ value: text, done: false });
            return null;
          }
          buffered.push(text);
          return new Promise((resolve) => taken.push(resolve));
        },
        end(error = null) {
          finished = true;
          // The listener is over: what the loop has yet to reach no longer
          // holds anything back.
          releaseAll();
          if (error !== null) {
            if (waiting.length > 0) waiting.shift().reject(error);
            else failure = error;
          }
          while (waiting.length > 0) waiting.shift().resolve({ value: undefined, done: true });
        },
      };
      if (!finished) {
        this.#feeds.add(feed);
        this.#handOutLater();
      }
      return {
        next() {
          if (head < buffered.length) {
            const value = buffered[head];
            const release = taken[head];
            buffered[head] = undefined;
            taken[head++] = undefined;
            if (release !== undefined) release();
            // Drop the taken front now and then, so a long run stays small.
            if (head >= 1024 && head * 2 >= buffered.length) {
              buffered.splice(0, head);
              taken.splice(0, head);
              head = 0;
            }
            return Promise.resolve({ value, done: false });
          }
          if (failure !== null) {
            const error = failure;
            failure = null;
            return Promise.reject(error);
          }
          if (finished) return Promise.resolve({ value: undefined, done: true });
          return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
        },
        async return() {
          listener.#feeds.delete(feed);
          releaseAll();
          buffered.length = 0;
          head = 0;
          failure = null;
          feed.end();
          await listener.stop();
          return { value: undefined, done: true };
        },
        [Symbol.asyncIterator]() {
          return this;
        },
      };
    }

    [kStarted](folder) {
      this.#folder = folder;
      current = this;
    }

    [kWhenEnded](then) {
      if (this.#ended) then();
      else this.#onEnd.push(then);
    }

    [kHoldSignal](signal) {
      const onAbort = () => this.#abort(signal.reason);
      signal.addEventListener('abort', onAbort, { once: true });
      // A long-lived signal must not keep ended or replaced listeners alive.
      this.#releaseSignal = () => signal.removeEventListener('abort', onAbort);
    }

    // Another listen() has taken its place: the signal no longer concerns it.
    [kReplaced]() {
      this.#letGoOfSignal();
    }

    #letGoOfSignal() {
      if (this.#releaseSignal === null) return;
      const release = this.#releaseSignal;
      this.#releaseSignal = null;
      release();
    }

    #abort(reason) {
      this.#letGoOfSignal();
      const error = new AbortError(undefined, { cause: reason });
      this.#abortError = error;
      this.stop().then(() => {
        const feeds = [...this.#feeds];
        this.#feeds.clear();
        for (const feed of feeds) feed.end(error);
      });
    }

    // One result from the add-on: handed out now, or held while paused,
    // while nothing takes results and while what waits is still going out.
    // A held result's promise keeps it counted against the add-on's bound,
    // so that the backend is held back as for a slow consumer.
    [kResult](text) {
      if (!this.#paused && this.#heldHead === this.#held.length && this.#hasConsumer()) return this.#deliver(text);
      return new Promise((settle) => this.#held.push({ text, settle, error: null }));
    }

    // One result to the loops and the 'result' handlers. What they have not
    // done with yet (a loop that has not reached it, a handler's pending
    // promise) keeps it counted against the listener's bound: the promise
    // returned settles once all of it has, with the first handler's
    // rejection, which stays unhandled as it would have been.
    #deliver(text) {
      let holds = null;
      for (const feed of this.#feeds) {
        const hold = feed.result(text);
        if (hold !== null) (holds ??= []).push(hold);
      }
      // As emit() would, but with what each handler returns.
      let promised = null;
      for (const handler of this.rawListeners('result')) {
        this.#inHandler = handler;
        let returned;
        try {
          returned = handler.call(this, text);
        } finally {
          this.#inHandler = null;
        }
        if (returned !== null && typeof returned === 'object' && typeof returned.then === 'function') {
          (promised ??= []).push(returned);
        }
      }
      if (promised !== null) {
        this.#handlerPromises += 1;
        (holds ??= []).push(
          Promise.allSettled(promised).then((outcomes) => {
            this.#handlerPromises -= 1;
            const failed = outcomes.find((outcome) => outcome.status === 'rejected');
            if (failed !== undefined) throw failed.reason;
          }),
        );
      }
      if (holds === null) return undefined;
      if (holds.length === 1) return holds[0];
      return Promise.allSettled(holds).then((outcomes) => {
        const failed = outcomes.find((outcome) => outcome.status === 'rejected');
        if (failed !== undefined) throw failed.reason;
      });
    }

    // The first of what waits, taken off the queue.
    #takeHeld() {
      const entry = this.#held[this.#heldHead];
      this.#held[this.#heldHead++] = undefined;
      if (this.#heldHead === this.#held.length) {
        this.#held = [];
        this.#heldHead = 0;
      }
      return entry;
    }

    // One held entry out: an error is reported; a result's promise follows
    // what its delivery holds.
    #handOutOne() {
      const { text, settle, error } = this.#takeHeld();
      if (error !== null) {
        this.#report(error);
        return;
      }
      try {
        settle(this.#deliver(text));
      } catch (thrown) {
        settle();
        throwLater(thrown);
      }
    }

    // What waits, in turns, until the next pause or until nothing takes
    // results (an error at the front goes out all the same: all before it
    // has gone).
    #handOut() {
      if (this.#handingOut) return;
      this.#handingOut = true;
      try {
        const until = performance.now() + TURN_MS;
        for (let count = 0; !this.#paused && this.#heldHead < this.#held.length; count++) {
          if (this.#held[this.#heldHead].error === null && !this.#hasConsumer()) return;
          if (count === TURN_RESULTS || performance.now() >= until) {
            setImmediate(() => this.#handOut());
            return;
          }
          this.#handOutOne();
        }
      } finally {
        this.#handingOut = false;
      }
    }

    // A failure the add-on found while polling, once per cause, its stack
    // that of the listen() that started the listener: in its place behind
    // the results polled before it. Or the add-on's notice of a long wait
    // for room.
    [kFault](report, site) {
      if (report.code === HELD_BACK) {
        this.#heldBack(report);
        return;
      }
      const error = KorvaneError.fromReport(report, site);
      if (this.#heldHead < this.#held.length) this.#held.push({ text: null, settle: null, error });
      else this.#report(error);
    }

    #report(error) {
      // An 'error' event nobody listens to would throw out of the callback
      // and end the host; it becomes a process warning instead.
      if (this.listenerCount('error') > 0) this.emit('error', error);
      else process.emitWarning(error);
    }

    // Said once, and only when a 'result' handler's promise is among what
    // holds the listener back: a pause or a slow loop holds it on purpose.
    #heldBack(report) {
      if (this.#saidHeldBack || this.#handlerPromises === 0) return;
      this.#saidHeldBack = true;
      process.emitWarning(
        `The listener has polled nothing for ${Math.round(report.waitedMs / 1000)} s: its bound is full, ` +
          `${report.held} of the ${report.counted} results it counts are held by pending promises, ` +
          `${this.#handlerPromises} of them by async 'result' handlers. ` +
          'A promise that never settles keeps its result counted for good.',
        { type: 'KorvaneWarning', code: HELD_BACK },
      );
    }

    [kEnd]() {
      if (this.#ended) return;
      // What waits goes out before the end, paused or not, to whatever takes
      // it; what nothing takes is counted, and said in the log.
      let unclaimed = 0;
      while (this.#heldHead < this.#held.length) {
        if (this.#held[this.#heldHead].error !== null || this.#hasConsumer()) {
          this.#handOutOne();
        } else {
          this.#takeHeld().settle();
          unclaimed += 1;
        }
      }
      this.#unclaimed = unclaimed;
      if (unclaimed > 0) {
        try {
          writeLogLine(`listener ended with ${unclaimed} results held that no 'result' handler or loop took`);
        } catch {
          // The log's trouble never changes the end.
        }
      }
      this.#ended = true;
      if (current === this) current = null;
      this.#letGoOfSignal();
      // After an abort the loops wait for the stop and end with its error.
      if (this.#abortError === null) {
        for (const feed of this.#feeds) feed.end();
        this.#feeds.clear();
      }
      const onEnd = this.#onEnd.splice(0);
      try {
        this.emit('end');
      } finally {
        for (const done of onEnd) done();
      }
    }
  }

  // listen()'s options read once, and its first bad argument (or null).
  function listenArguments(folder, options) {
    const refuse = (refused) => ({ refused, intervalMs: undefined, signal: undefined });
    if (typeof folder !== 'string' || folder === '') return refuse(invalidArgType('folder', 'a non-empty string', folder));
    // The backend's interface takes C strings: a NUL would cut the folder.
    if (folder.includes('\0')) return refuse(invalidArgValue('folder', 'must be a string without null bytes', folder));
    if (options === null || typeof options !== 'object') return refuse(invalidArgType('options', 'of type object', options));
    const { intervalMs = 10, signal } = options;
    if (typeof intervalMs !== 'number') return refuse(invalidArgType('options.intervalMs', 'of type number', intervalMs));
    if (!Number.isInteger(intervalMs) || intervalMs < 0 || intervalMs > MAX_INTERVAL_MS) {
      return refuse(outOfRange('options.intervalMs', `an integer from 0 to ${MAX_INTERVAL_MS}`, intervalMs));
    }
    if (signal !== undefined && !isAbortSignal(signal)) {
      const expected = isProxy(signal) ? 'a real AbortSignal, not a Proxy around one' : 'an instance of AbortSignal';
      return refuse(invalidArgType('options.signal', expected, signal));
    }
    if (signal !== undefined && signal.aborted) return refuse(new AbortError(undefined, { cause: signal.reason }));
    return { refused: null, intervalMs, signal };
  }

  /**
   * Starts listening on the backend in `folder` (replacing a listener that
   * runs, as StartListenToResult does) and returns its Listener. Every
   * argument is checked before anything native starts.
   */
  function listen(folder, options = {}) {
    const { refused, intervalMs, signal } = listenArguments(folder, options);
    if (refused !== null) {
      // Its stack starts at the caller, as Node's own errors' do.
      Error.captureStackTrace(refused, listen);
      throw refused;
    }
    // Relative to the working directory of now, not of the first call.
    const absolute = path.isAbsolute(folder) ? folder : path.resolve(folder);

    const listener = new Listener(CREATE);
    const site = callSite(listen);
    const onResult = (text) => listener[kResult](text);
    const onComplete = () => listener[kEnd]();
    const previous = current;
    const rewritten = startWithFaults
      ? startWithFaults(intervalMs, absolute, onResult, onComplete, (report) => listener[kFault](report, site))
      : raw.StartListenToResult(intervalMs, absolute, onResult, onComplete);
    warnIfLogFails();
    // Refused: another copy of the add-on listens in this process.
    if (rewritten !== null && typeof rewritten === 'object') throw KorvaneError.fromReport(rewritten);
    if (typeof rewritten !== 'string') {
      // Not started: no completion callback will come.
      process.nextTick(() => listener[kEnd]());
      return listener;
    }
    if (previous !== null) previous[kReplaced]();
    listener[kStarted](rewritten);
    noteFolder(folder, rewritten);
    if (signal !== undefined) listener[kHoldSignal](signal);
    return listener;
  }

  /**
   * CallAsyncFunction(name, param, callbackText) for texts only (a missing
   * callbackText is ''): returns the backend's status, or throws a
   * KorvaneError when the add-on could not make the call. Anything but a
   * string is refused before anything native runs: the raw function would
   * make text of it (a function's source, a BigInt's digits, "undefined").
   */
  function call(name, param, callbackText) {
    if (callbackText === undefined) callbackText = '';
    const refused =
      typeof name !== 'string'
        ? invalidArgType('name', 'of type string', name)
        : typeof param !== 'string'
          ? invalidArgType('param', 'of type string', param)
          : typeof callbackText !== 'string'
            ? invalidArgType('callbackText', 'of type string', callbackText)
            : null;
    if (refused !== null) {
      Error.captureStackTrace(refused, call);
      throw refused;
    }
    if (callWithStatus === null) return raw.CallAsyncFunction(name, param, callbackText);
    const report = callWithStatus(name, param, callbackText);
    warnIfLogFails();
    if (report.code !== undefined) throw KorvaneError.fromReport(report, call);
    return report.status;
  }

  return { listen, call, Listener };
}

module.exports = bind;
