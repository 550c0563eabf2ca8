import { EventEmitter } from 'node:events';

/**
 * Starts the result listener on the worker pool and names the backend folder.
 *
 * The first "app.asar" in `folder` becomes "app.asar.unpacked"; the backend
 * library is `<folder>/libsarnwick.so`, opened by the first
 * {@link CallAsyncFunction}. After a poll without a result the listener
 * pauses `intervalMs` milliseconds (above 4294967 clamped to it, negative
 * values to 1, 0 meaning no pause); after a result it polls again at once.
 * Every result reaches `onResult`, in order, as one string; `onComplete`
 * runs with no arguments once the listener has finished, after the last
 * result. Callbacks that are not functions are never called.
 *
 * At most 1,024 results or 32 MiB of text that `onResult` has not taken yet
 * wait in the add-on: at that bound the listener stops polling, leaving the
 * rest in the backend in their order, until JavaScript has taken them down
 * to 512 results and 16 MiB.
 *
 * One listener runs at a time: a second call while one runs stops the
 * running one first (its `onComplete` still runs), then starts the new one.
 *
 * @returns the rewritten folder; undefined when `intervalMs` cannot be
 * converted to a number (the conversion's exception is thrown).
 */
export function StartListenToResult(
  intervalMs: number,
  folder: string,
  onResult: (result: string) => void,
  onComplete: () => void,
): string | undefined;

/**
 * Starts backend function `name` with `param`; the backend receives
 * `callbackText` with the call. Loads the backend library first when needed.
 * Never throws and returns nothing: the outcome is written to the log and
 * results arrive through {@link StartListenToResult}'s `onResult`.
 * Arguments are converted with String(); missing ones become "undefined".
 */
export function CallAsyncFunction(name: string, param: string, callbackText: string): undefined;

/**
 * Stops the listener, waiting (blocking, in 30 ms steps) until it has
 * finished; then stops the backend's engine and closes the library. With no
 * listener running it does the same without waiting. A stop made with a
 * callback that is still under way is finished first.
 *
 * @returns the string "true".
 */
export function StopListenToResult(): 'true';

/**
 * The same stop without blocking the JavaScript thread: returns "true" at
 * once; the listener's acknowledgement, the engine's stop and the library's
 * close happen off the JavaScript thread, with the same log lines, and
 * `onStopped` is called with no arguments once all of it is done, after the
 * listener's completion callback. While it is under way a
 * {@link CallAsyncFunction} reaches the backend before its engine stops, a
 * {@link StartListenToResult} first finishes it (blocking), and a second
 * `StopListenToResult(onStopped)` joins it: both callbacks run, in order.
 *
 * @returns the string "true".
 */
export function StopListenToResult(onStopped: () => void): 'true';

/** Options of {@link listen}. */
export interface ListenOptions {
  /**
   * The pause after a poll that brought no result, in ms (default 10);
   * negative values count as 1, 0 means no pause.
   */
  intervalMs?: number;
  /** Aborting it stops the listener, as {@link Listener.stop} does. */
  signal?: AbortSignal;
}

/**
 * One run of the result listener, made by {@link listen}. Emits `'result'`
 * with each result text, in order, and `'end'` once, after the last one.
 * It is also an async iterable of the result texts: the loop ends when the
 * listener ends, and leaving it early (break, return, a throw) stops the
 * listener and waits for that stop.
 *
 * At most 1,024 results or 32 MiB of text that JavaScript has not taken
 * wait in the add-on; behind a slow `'result'` handler the rest stay in the
 * backend. An iterator holds the results its loop has not reached yet in
 * JavaScript memory, outside that bound.
 */
export class Listener extends EventEmitter implements AsyncIterable<string> {
  private constructor();
  /** The backend folder, with its first "app.asar" made "app.asar.unpacked". */
  readonly folder: string;
  /**
   * Stops the listener, the backend's engine and closes the library without
   * blocking the event loop (StopListenToResult with a callback). Resolves
   * once all of it is done, after `'end'`. For a listener that was replaced
   * or has ended it stops nothing and resolves once that listener has ended.
   * Calling it again returns the same promise.
   */
  stop(): Promise<void>;
  /** The results that arrive from now on, until the listener ends. */
  [Symbol.asyncIterator](): AsyncIterableIterator<string>;

  on(event: 'result', listener: (result: string) => void): this;
  on(event: 'end', listener: () => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'result', listener: (result: string) => void): this;
  once(event: 'end', listener: () => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  off(event: 'result', listener: (result: string) => void): this;
  off(event: 'end', listener: () => void): this;
  off(event: string | symbol, listener: (...args: any[]) => void): this;
  addListener(event: 'result', listener: (result: string) => void): this;
  addListener(event: 'end', listener: () => void): this;
  addListener(event: string | symbol, listener: (...args: any[]) => void): this;
  removeListener(event: 'result', listener: (result: string) => void): this;
  removeListener(event: 'end', listener: () => void): this;
  removeListener(event: string | symbol, listener: (...args: any[]) => void): this;
  emit(event: 'result', result: string): boolean;
  emit(event: 'end'): boolean;
  emit(event: string | symbol, ...args: any[]): boolean;
}

/**
 * Starts listening on the backend in `folder` and returns its
 * {@link Listener}. One listener runs at a time: a listener that runs is
 * replaced, as {@link StartListenToResult} replaces it (blocking until it
 * has stopped); its `'end'` still comes and its loops still end.
 *
 * @throws TypeError (code ERR_INVALID_ARG_TYPE) when `options.intervalMs`
 * is not a number or `options.signal` is not an AbortSignal; the signal's
 * reason when it is aborted already.
 */
export function listen(folder: string, options?: ListenOptions): Listener;

/**
 * {@link CallAsyncFunction}: starts backend function `name` with `param`
 * and `callbackText`, converted with String(). Never throws; returns
 * nothing.
 */
export function call(name: string, param: string, callbackText: string): undefined;
