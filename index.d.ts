/**
 * Starts the result listener on the worker pool and names the backend folder.
 *
 * The first "app.asar" in `folder` becomes "app.asar.unpacked"; the backend
 * library is `<folder>/libsarnwick.so`, opened by the first
 * {@link CallAsyncFunction}. After a poll without a result the listener
 * pauses `intervalMs` milliseconds (clamped to 0..4294967); after a result it
 * polls again at once. Every result reaches `onResult`, in order, as one
 * string; `onComplete` runs with no arguments once the listener has finished,
 * after the last result. Callbacks that are not functions are never called.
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
 * listener running it does the same without waiting.
 *
 * @returns the string "true".
 */
export function StopListenToResult(): 'true';
