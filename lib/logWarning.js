'use strict';
// The one process warning about a log that cannot be written, for listen()
// and call(): the add-on's log is its only record of what the backend did,
// and without it the raw functions would leave a user with nothing.
const util = require('node:util');

const WHAT = {
  folder: (failure) => `its folder ${failure.path} cannot be made`,
  file: (failure) => `${failure.path} cannot be opened`,
  write: (failure) => `${failure.path} cannot be written`,
  executable: () => "the host executable's path cannot be read whole, so there is no folder beside it",
};

// Worth saying where the system's own text does not.
const HINT = {
  ENXIO: 'addon.log is not a regular file (a FIFO without a reader, a socket)',
  EAGAIN: 'addon.log is not a regular file (a FIFO whose reader does not read)',
};

function errnoName(errno) {
  try {
    return util.getSystemErrorName(-errno);
  } catch {
    return `errno ${errno}`;
  }
}

/** The warning's text for one report of the add-on's TakeLogFailure(). */
function logFailureMessage(failure) {
  const what = (WHAT[failure.kind] ?? WHAT.file)(failure);
  const name = errnoName(failure.errno);
  const reason = [name, HINT[name] ?? failure.reason].filter(Boolean).join(': ');
  return (
    `Korvane's log is not written: ${what} (${reason}). ` +
    'Set KORVANE_LOG_DIR to a folder you can write, for example KORVANE_LOG_DIR=$HOME/korvane-logs'
  );
}

/**
 * A function for listen() and call() to run after the add-on: it emits the
 * warning once the add-on reports a line it could not write. The add-on
 * answers once per process; nothing here ever throws into the caller.
 */
function logWarner(takeLogFailure) {
  if (typeof takeLogFailure !== 'function') return () => {};
  let warned = false;
  return function warnIfLogFails() {
    if (warned) return;
    try {
      const failure = takeLogFailure();
      if (failure === undefined) return;
      warned = true;
      const warning = new Error(logFailureMessage(failure));
      warning.name = 'KorvaneWarning';
      warning.code = 'KORVANE_LOG_UNWRITABLE';
      warning.path = failure.path;
      warning.reason = errnoName(failure.errno);
      Error.captureStackTrace(warning, warnIfLogFails);
      process.emitWarning(warning);
      // Node emits it on the next tick, which a process ended by the
      // caller's uncaught throw (a failed call() at the top of a script)
      // never reaches: then it comes with the exit.
      let emitted = false;
      process.nextTick(() => (emitted = true));
      process.once('exit', () => {
        if (!emitted) process.emit('warning', warning);
      });
    } catch {
      // The log's trouble never changes a result, a call or a stop.
    }
  };
}

module.exports = { logWarner, logFailureMessage };
