'use strict';
// listen() and call(): an event, Promise and async-iterator surface in plain
// JavaScript over the functions of Korvane.node, with Node's argument checks
// and the backend's failures as KorvaneErrors.
const { EventEmitter } = require('node:events');
const path = require('node:path');
const { KorvaneError, AbortError, invalidArgType, invalidArgValue, outOfRange } = require('./errors');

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

// The longest pause the add-on takes, in ms.
const MAX_INTERVAL_MS = 4294967;

// A brand check: the getter throws for anything but a real AbortSignal.
const signalAborted = Object.getOwnPropertyDescriptor(AbortSignal.prototype, 'aborted').get;
function isAbortSignal(value) {
  if (value === null || typeof value !== 'object') return false;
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
 * add-on has them (without them failures stay in the log only).
 */
function bind(raw, native = {}) {
  const startWithFaults = typeof native.StartListenToResultWithFaults === 'function' ? native.StartListenToResultWithFaults : null;
  const callWithStatus = typeof native.CallAsyncFunctionWithStatus === 'function' ? native.CallAsyncFunctionWithStatus : null;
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
    // Results whose 'result' handlers' promises are pending.
    #handlerPromises = 0;
    #saidHeldBack = false;

    constructor(token) {
      if (token !== CREATE) throw new TypeError('a Listener is made by korvane.listen()');
      super();
    }

    /** The backend folder, with its first "app.asar" made "app.asar.unpacked". */
    get folder() {
      return this.#folder;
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
      if (!finished) this.#feeds.add(feed);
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

    // One result to the loops and the 'result' handlers. What they have not
    // done with yet (a loop that has not reached it, a handler's pending
    // promise) keeps it counted against the listener's bound: the promise
    // returned settles once all of it has, with the first handler's
    // rejection, which stays unhandled as it would have been.
    [kResult](text) {
      let holds = null;
      for (const feed of this.#feeds) {
        const hold = feed.result(text);
        if (hold !== null) (holds ??= []).push(hold);
      }
      // As emit() would, but with what each handler returns.
      let promised = null;
      for (const handler of this.rawListeners('result')) {
        const returned = handler.call(this, text);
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

    // A failure the add-on found while polling, once per cause; or its
    // notice of a long wait for room.
    [kFault](report) {
      if (report.code === HELD_BACK) {
        this.#heldBack(report);
        return;
      }
      const error = KorvaneError.fromReport(report);
      // An 'error' event nobody listens to would throw out of the callback
      // and end the host; it becomes a process warning instead.
      if (this.listenerCount('error') > 0) this.emit('error', error);
      else process.emitWarning(error);
    }

    // Said once, and only when a 'result' handler's promise is among what
    // holds the listener back: a slow loop holds it on purpose.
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

  /**
   * Starts listening on the backend in `folder` (replacing a listener that
   * runs, as StartListenToResult does) and returns its Listener. Every
   * argument is checked before anything native starts.
   */
  function listen(folder, options = {}) {
    if (typeof folder !== 'string' || folder === '') throw invalidArgType('folder', 'a non-empty string', folder);
    // The backend's interface takes C strings: a NUL would cut the folder.
    if (folder.includes('\0')) throw invalidArgValue('folder', 'must be a string without null bytes', folder);
    if (options === null || typeof options !== 'object') throw invalidArgType('options', 'of type object', options);
    const { intervalMs = 10, signal } = options;
    if (typeof intervalMs !== 'number') throw invalidArgType('options.intervalMs', 'of type number', intervalMs);
    if (!Number.isInteger(intervalMs) || intervalMs < 0 || intervalMs > MAX_INTERVAL_MS) {
      throw outOfRange('options.intervalMs', `an integer from 0 to ${MAX_INTERVAL_MS}`, intervalMs);
    }
    if (signal !== undefined && !isAbortSignal(signal)) throw invalidArgType('options.signal', 'an instance of AbortSignal', signal);
    if (signal !== undefined && signal.aborted) throw new AbortError(undefined, { cause: signal.reason });
    // Relative to the working directory of now, not of the first call.
    const absolute = path.isAbsolute(folder) ? folder : path.resolve(folder);

    const listener = new Listener(CREATE);
    const onResult = (text) => listener[kResult](text);
    const onComplete = () => listener[kEnd]();
    const previous = current;
    const rewritten = startWithFaults
      ? startWithFaults(intervalMs, absolute, onResult, onComplete, (report) => listener[kFault](report))
      : raw.StartListenToResult(intervalMs, absolute, onResult, onComplete);
    if (typeof rewritten !== 'string') {
      // Not started: no completion callback will come.
      process.nextTick(() => listener[kEnd]());
      return listener;
    }
    if (previous !== null) previous[kReplaced]();
    listener[kStarted](rewritten);
    if (signal !== undefined) listener[kHoldSignal](signal);
    return listener;
  }

  /**
   * CallAsyncFunction(name, param, callbackText), with the same conversions:
   * returns the backend's status, or throws a KorvaneError when the add-on
   * could not make the call.
   */
  function call(name, param, callbackText) {
    if (callWithStatus === null) return raw.CallAsyncFunction(name, param, callbackText);
    const report = callWithStatus(name, param, callbackText);
    if (report.code !== undefined) throw KorvaneError.fromReport(report);
    return report.status;
  }

  return { listen, call, Listener };
}

module.exports = bind;
