'use strict';
// The one process warning about a log that cannot be written, for listen()
// and call(): the add-on's log is its only record of what the backend did,
// and without it the raw functions would leave a user with nothing.
const path = require('node:path');
const util = require('node:util');

const WHAT = {
  folder: (failure) => `its folder ${failure.path} cannot be made`,
  file: (failure) => `${failure.path} cannot be opened`,
  write: (failure) => `${failure.path} cannot be written`,
  executable: () => "the host executable's path cannot be read whole, so there is no folder beside it",
};

// Worth saying where the system's own text does not.
const REASON = {
  ENXIO: 'addon.log is not a regular file (a FIFO without a reader, a socket)',
  EAGAIN: 'addon.log is not a regular file (a FIFO whose reader does not read)',
};

const ANOTHER = (failure) =>
  failure.chosen
    ? 'or set KORVANE_LOG_DIR, which names this folder now, to another one you can write'
    : 'or set KORVANE_LOG_DIR to a folder you can write, for example KORVANE_LOG_DIR=$HOME/korvane-logs';

// What to do, for each cause.
function hint(failure, name) {
  const folder = failure.kind === 'folder' ? failure.path : path.dirname(failure.path);
  if (name === 'ENXIO' || name === 'EAGAIN') {
    return `Give it a reader that reads, or remove it (the next run makes a regular file there), ${ANOTHER(failure)}`;
  }
  if (name === 'ENOTDIR') {
    return failure.chosen
      ? 'A file stands where KORVANE_LOG_DIR has a folder: set KORVANE_LOG_DIR to a folder, or one that can be made'
      : `A file stands where the folder ${folder} would be: remove it, ${ANOTHER(failure)}`;
  }
  if (name === 'EISDIR') return `A folder stands at the log's place: remove it, ${ANOTHER(failure)}`;
  if (name === 'ENOSPC' || name === 'EDQUOT') {
    return `Its file system is full: free some space, ${ANOTHER(failure).replace('you can write', 'on another file system')}, or cap the log with KORVANE_LOG_MAX_BYTES`;
  }
  if (name === 'EFBIG') return "The file has reached the process's size limit (ulimit -f): cap the log with KORVANE_LOG_MAX_BYTES";
  if (failure.kind === 'file' && (name === 'EACCES' || name === 'EPERM')) {
    return `The file is not yours to write: remove it, ${ANOTHER(failure)}`;
  }
  if (failure.chosen) return 'KORVANE_LOG_DIR names this folder: set it to a folder you can write';
  return 'Set KORVANE_LOG_DIR to a folder you can write, for example KORVANE_LOG_DIR=$HOME/korvane-logs';
}

function errnoName(errno) {
  try {
    return util.getSystemErrorName(-errno);
  } catch {
    return `errno ${errno}`;
  }
}

/** The warning's text for one report of the add-on's TakeLogFailure(). */
function logFailureMessage(failure) {
  if (failure.kind === 'replaced') {
    return (
      `Korvane's log replaced a ${failure.given} at ${failure.path}: the log of an earlier run is deleted ` +
      'at the first line, whatever stands there, and addon.log is a regular file now, so a reader of the ' +
      `${failure.given} gets nothing. To follow the log as it grows, read it with tail -F ${failure.path}`
    );
  }
  if (failure.kind === 'cap') {
    return (
      `Korvane's log has no cap: KORVANE_LOG_MAX_BYTES=${JSON.stringify(failure.given)} is not a whole number ` +
      `of bytes from ${MIN_CAP} on, so ${failure.path} is written in full. Set it to a number of bytes, ` +
      'for example KORVANE_LOG_MAX_BYTES=10000000, or unset it'
    );
  }
  const what = (WHAT[failure.kind] ?? WHAT.file)(failure);
  const name = errnoName(failure.errno);
  const reason = [name, REASON[name] ?? failure.reason].filter(Boolean).join(': ');
  return `Korvane's log is not written: ${what} (${reason}). ${hint(failure, name)}`;
}

// The smallest cap the add-on takes: one of the longest lines it writes.
const MIN_CAP = 7 + 24 + 1 + 1022 + 2;

const CODE = { replaced: 'KORVANE_LOG_REPLACED', cap: 'KORVANE_LOG_CAP_REFUSED' };

/**
 * A function for listen() and call() to run after the add-on: it emits the
 * warning once the add-on reports a line it could not write, and once each
 * for a file it replaced and a cap it refused. The add-on answers once per
 * process for each; nothing here ever throws into the caller.
 */
function logWarner(takeLogFailure) {
  if (typeof takeLogFailure !== 'function') return () => {};
  return function warnIfLogFails() {
    try {
      for (let failure = takeLogFailure(); failure !== undefined; failure = takeLogFailure()) warn(failure, warnIfLogFails);
    } catch {
      // The log's trouble never changes a result, a call or a stop.
    }
  };
}

// One warning, emitted as Node emits its own.
function warn(failure, where) {
  const warning = new Error(logFailureMessage(failure));
  warning.name = 'KorvaneWarning';
  warning.code = CODE[failure.kind] ?? 'KORVANE_LOG_UNWRITABLE';
  warning.path = failure.path;
  if (CODE[failure.kind] === undefined) warning.reason = errnoName(failure.errno);
  Error.captureStackTrace(warning, where);
  process.emitWarning(warning);
  // Node emits it on the next tick, which a process ended by the caller's
  // uncaught throw (a failed call() at the top of a script) never reaches:
  // then it comes with the exit.
  let emitted = false;
  process.nextTick(() => (emitted = true));
  process.once('exit', () => {
    if (!emitted) process.emit('warning', warning);
  });
}

module.exports = { logWarner, logFailureMessage };
