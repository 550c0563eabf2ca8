'use strict';
// listen() and call(): an event, Promise and async-iterator surface in plain
// JavaScript over the three raw functions of Korvane.node.
const { EventEmitter } = require('node:events');

const CREATE = Symbol('korvane.listen');
const kStarted = Symbol('korvane.started');
const kResult = Symbol('korvane.result');
const kEnd = Symbol('korvane.end');
const kWhenEnded = Symbol('korvane.whenEnded');

function argError(message) {
  const error = new TypeError(message);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

/** The surface over `raw`, the add-on's StartListenToResult, CallAsyncFunction and StopListenToResult. */
function bind(raw) {
  // The Listener whose native listener runs, when listen() started it.
  let current = null;

  class Listener extends EventEmitter {
    #folder = undefined;
    #ended = false;
    #stopping = null;
    #onEnd = [];
    #feeds = new Set();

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

    /**
     * The results from now on, until the listener ends. Leaving the loop
     * early (break, return, a throw) stops the listener and waits for the stop.
     */
    [Symbol.asyncIterator]() {
      const listener = this;
      const buffered = [];
      let head = 0;
      const waiting = [];
      let finished = this.#ended;
      const feed = {
        result(text) {
          if (waiting.length > 0) waiting.shift()({ value: text, done: false });
          else buffered.push(text);
        },
        end() {
          finished = true;
          while (waiting.length > 0) waiting.shift()({ value: undefined, done: true });
        },
      };
      if (!finished) this.#feeds.add(feed);
      return {
        next() {
          if (head < buffered.length) {
            const value = buffered[head];
            buffered[head++] = undefined;
            // Drop the taken front now and then, so a long run stays small.
            if (head >= 1024 && head * 2 >= buffered.length) {
              buffered.splice(0, head);
              head = 0;
            }
            return Promise.resolve({ value, done: false });
          }
          if (finished) return Promise.resolve({ value: undefined, done: true });
          return new Promise((resolve) => waiting.push(resolve));
        },
        async return() {
          listener.#feeds.delete(feed);
          buffered.length = 0;
          head = 0;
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

    [kResult](text) {
      for (const feed of this.#feeds) feed.result(text);
      this.emit('result', text);
    }

    [kEnd]() {
      if (this.#ended) return;
      this.#ended = true;
      if (current === this) current = null;
      for (const feed of this.#feeds) feed.end();
      this.#feeds.clear();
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
   * runs, as StartListenToResult does) and returns its Listener.
   */
  function listen(folder, options = {}) {
    if (options === null || typeof options !== 'object') throw argError('options must be an object');
    const { intervalMs = 10, signal } = options;
    if (typeof intervalMs !== 'number') throw argError(`options.intervalMs must be a number, not ${typeof intervalMs}`);
    if (signal !== undefined && (signal === null || typeof signal !== 'object' || !('aborted' in signal))) {
      throw argError('options.signal must be an AbortSignal');
    }
    if (signal !== undefined && signal.aborted) throw signal.reason;

    const listener = new Listener(CREATE);
    const rewritten = raw.StartListenToResult(
      intervalMs,
      folder,
      (text) => listener[kResult](text),
      () => listener[kEnd](),
    );
    if (typeof rewritten !== 'string') {
      // Not started: no completion callback will come.
      process.nextTick(() => listener[kEnd]());
      return listener;
    }
    listener[kStarted](rewritten);
    if (signal !== undefined) {
      const onAbort = () => listener.stop();
      signal.addEventListener('abort', onAbort, { once: true });
      // A long-lived signal must not keep ended listeners alive.
      listener[kWhenEnded](() => signal.removeEventListener('abort', onAbort));
    }
    return listener;
  }

  /** CallAsyncFunction(name, param, callbackText), with the same conversions. */
  function call(name, param, callbackText) {
    return raw.CallAsyncFunction(name, param, callbackText);
  }

  return { listen, call, Listener };
}

module.exports = bind;
