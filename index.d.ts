// These types need @types/node in the application (npm install --save-dev
// @types/node): without it a Listener has no on() and node:events is not
// found. The Listener's events are typed through the generic EventEmitter of
// @types/node (checked with @types/node 20.19), which also declares
// AsyncDisposable for a lib older than esnext.disposable. Referenced here
// so that an app compiles without "types": ["node"] in its tsconfig.json:
// TypeScript 7 no longer includes every @types package by default.
/// <reference types="node" />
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
 * When `folder`'s library is another file than the one open, that one is
 * ended first, as a stop ends it; calls from then on reach the new one.
 *
 * @returns the rewritten folder. When `intervalMs` cannot be converted to
 * a number the conversion's exception is thrown and nothing starts. When
 * another copy of Korvane listens in this process nothing starts either, a
 * log line says so and the value is undefined.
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

/**
 * Which build of the add-on this process loaded: `'nan'`, the NAN build made
 * for one Node ABI (Node's default when there is one for its ABI), or
 * `'napi'`, the Node-API build that every Node-API host loads (Bun, Deno,
 * Electron, a Node without a NAN build). `KORVANE_BINDING=nan|napi` chooses
 * one when the package loads.
 */
export const binding: 'nan' | 'napi';

/** The codes of a {@link KorvaneError}. */
export type KorvaneErrorCode =
  /** call(): no folder is set; listen() names it. */
  | 'ERR_KORVANE_NO_FOLDER'
  /** call(): the library did not open; `reason` is the loader's text. */
  | 'ERR_KORVANE_LOAD'
  /** call(): a registration export returned something else than 88880199 (`step`, `value`). */
  | 'ERR_KORVANE_REGISTRATION'
  /** call() or a Listener's 'error': the library lacks an export (`symbol`). */
  | 'ERR_KORVANE_NO_EXPORT'
  /** call() or a Listener's 'error': an export threw an exception (`symbol`). */
  | 'ERR_KORVANE_BACKEND_EXCEPTION'
  /** A Listener's 'error': its polls find no library after a call tried to load it. */
  | 'ERR_KORVANE_NOT_LOADED'
  /** listen(): another copy of Korvane (another Korvane.node) listens in this process. */
  | 'ERR_KORVANE_OTHER_COPY'
  /** A Listener's 'error': the host's exit hooks ended it and the process went on; 'end' follows. */
  | 'ERR_KORVANE_EXIT_HOOKS';

/**
 * A failure of the backend library that the add-on told apart, thrown by
 * {@link call} and emitted as a {@link Listener}'s `'error'`. Its message
 * names the library and the reason; the same reason stands in the log.
 */
export class KorvaneError extends Error {
  constructor(
    code: KorvaneErrorCode,
    message: string,
    details?: { library?: string; reason?: string; step?: KorvaneRegistrationStep; value?: number; symbol?: string },
  );
  readonly name: 'KorvaneError';
  readonly code: KorvaneErrorCode;
  /** The library's path, `<folder>/libsarnwick.so`; '' when no folder is set. */
  readonly library: string;
  /** The add-on's words for the cause (for a load, the loader's own text). */
  readonly reason: string;
  /** ERR_KORVANE_REGISTRATION: the registration export that refused. */
  readonly step?: KorvaneRegistrationStep;
  /** ERR_KORVANE_REGISTRATION: what that export returned instead of 88880199. */
  readonly value?: number;
  /** ERR_KORVANE_NO_EXPORT: the missing export; ERR_KORVANE_BACKEND_EXCEPTION: the export that threw. */
  readonly symbol?: string;
  /** Every code, in the order of {@link KorvaneErrorCode}. */
  static readonly codes: readonly KorvaneErrorCode[];
}

/** The registration exports the add-on calls once per library it opens. */
export type KorvaneRegistrationStep = 'setDllDirectory' | 'startSavingExecuteResult_CharStr';

/** Options of {@link listen}. */
export interface ListenOptions {
  /**
   * The pause after a poll that brought no result: an integer number of ms
   * from 0 (no pause) to 4294967; default 10.
   */
  intervalMs?: number;
  /**
   * Aborting it stops the listener, as {@link Listener.stop} does, and its
   * loops then throw an `AbortError`.
   */
  signal?: AbortSignal;
}

/** The events of a {@link Listener} and their arguments. */
export interface ListenerEvents {
  /** One result text, in the backend's order. */
  result: [result: string];
  /**
   * Once, after the last result. Results held then with no handler and no
   * loop to take them are counted in {@link Listener.unclaimed}.
   */
  end: [];
  /**
   * The listener's polls failed for a reason of the add-on, once per cause;
   * the listener goes on polling. Without a handler the error becomes a
   * process warning (`process.emitWarning`), so nothing throws.
   */
  error: [error: KorvaneError];
}

/**
 * One run of the result listener, made by {@link listen}. Emits `'result'`
 * with each result text, in order, `'end'` once, after the last one, and
 * `'error'` with a {@link KorvaneError} when its polls fail for a reason of
 * the add-on (once per cause; without an `'error'` handler it becomes a
 * process warning). It is also an async iterable of the result texts: the
 * loop ends when the listener ends, and leaving it early (break, return, a
 * throw) stops the listener and waits for that stop; to leave one loop
 * without stopping, iterate `events.on(listener, 'result')` instead. An
 * abort of its signal stops it and its loops throw an `AbortError` (name
 * "AbortError", code "ABORT_ERR", `cause` the signal's reason) once the stop
 * is done. `await using` stops it at the end of the block (Node 24 and later:
 * see {@link Listener[Symbol.asyncDispose]}).
 *
 * At most 1,024 results or 32 MiB of text that JavaScript has not taken
 * wait in the add-on; behind a slow `'result'` handler the rest stay in the
 * backend. An iterator holds the results its loop has not reached yet in
 * JavaScript memory, outside that bound.
 */
export class Listener extends EventEmitter<ListenerEvents> implements AsyncIterable<string>, AsyncDisposable {
  private constructor();
  /**
   * The absolute backend folder (a relative one resolved against the
   * working directory at listen() time), with its first "app.asar" made
   * "app.asar.unpacked".
   */
  readonly folder: string;
  /**
   * How many results the listener held when it ended with no `'result'`
   * handler and no loop to take them (also written to the log); 0 until it
   * has ended, and when every result found a consumer. While nothing takes
   * results they wait in the listener, and the next consumer gets them first.
   */
  readonly unclaimed: number;
  /**
   * The log this process writes: the absolute path of its addon.log, or
   * null when its last line could not be written or there is no log.
   */
  readonly logFile: string | null;
  /**
   * Stops the listener, the backend's engine and closes the library without
   * blocking the event loop (StopListenToResult with a callback). Resolves
   * once all of it is done, after `'end'`. For a listener that was replaced
   * or has ended it stops nothing and resolves once that listener has ended.
   * Calling it again returns the same promise.
   */
  stop(): Promise<void>;
  /**
   * {@link stop}, for `await using`. The method is there on every line; the
   * `await using` statement itself is syntax of **Node 24 and later**: Node 20
   * and 22 throw a SyntaxError on it, so for them compile with a `target`
   * below `esnext` (TypeScript rewrites the statement) or call stop().
   */
  [Symbol.asyncDispose](): Promise<void>;
  /**
   * Asks for the stop as {@link stop} does and returns at once, for `using`
   * (the statement: **Node 24 and later**, as for `await using`).
   */
  [Symbol.dispose](): void;
  /** Delivers nothing until {@link resume}: the results wait (within the add-on's bound, then in the backend), none lost; events.on()'s highWaterMark calls it. */
  pause(): this;
  /** Hands out what waited, in order, and goes on delivering. */
  resume(): this;
  /** The results that arrive from now on, until the listener ends. */
  [Symbol.asyncIterator](): AsyncIterableIterator<string>;
}

/**
 * Starts listening on the backend in `folder` and returns its
 * {@link Listener}. A relative `folder` is resolved against the working
 * directory now. One listener runs at a time: a listener that runs is
 * replaced, as {@link StartListenToResult} replaces it (blocking until it
 * has stopped); its `'end'` still comes and its loops still end, and it lets
 * go of its signal at once.
 *
 * Every argument is checked before anything starts:
 * @throws TypeError (code ERR_INVALID_ARG_TYPE) when `folder` is not a
 * non-empty string, `options` not an object, `options.intervalMs` not a
 * number or `options.signal` not a real AbortSignal (a Proxy around one is
 * refused); TypeError (code
 * ERR_INVALID_ARG_VALUE) when `folder` holds a NUL character; RangeError
 * (code ERR_OUT_OF_RANGE) when `options.intervalMs` is not an integer from
 * 0 to 4294967; an `AbortError` (code ABORT_ERR, `cause` the signal's
 * reason) when the signal is aborted already.
 */
export function listen(folder: string, options?: ListenOptions): Listener;

/**
 * {@link CallAsyncFunction} for texts: starts backend function `name` with
 * `param` and `callbackText` (`''` when left out), loading the library
 * first when needed.
 *
 * @returns the backend's own status (0 on success); a status other than 0
 * is returned, not thrown.
 * @throws TypeError (code ERR_INVALID_ARG_TYPE) when an argument is not a
 * string (a function, a number, a BigInt, a Symbol, `name` or `param` left
 * out), before anything native runs.
 * @throws KorvaneError when the add-on could not make the call: no folder
 * set (ERR_KORVANE_NO_FOLDER), the library did not open (ERR_KORVANE_LOAD),
 * its registration failed (ERR_KORVANE_REGISTRATION), an export is missing
 * (ERR_KORVANE_NO_EXPORT) or the backend threw (ERR_KORVANE_BACKEND_EXCEPTION).
 */
export function call(name: string, param: string, callbackText?: string): number;
