'use strict';
// The errors of the listen()/call() surface: KorvaneError for what the add-on
// reports about the backend, and Node's own shapes for bad arguments and aborts.
const fs = require('node:fs');
const path = require('node:path');
const { isProxy } = require('node:util').types;

/** The value every registration export returns when it has accepted. */
const REGISTERED = 88880199;
const LIBRARY = 'libsarnwick.so';

/** What the add-on's report of a failure says, before its own reason. */
const WHAT = {
  ERR_KORVANE_NO_FOLDER: () => 'no backend folder is set',
  ERR_KORVANE_LOAD: (r) => `cannot load the backend library ${r.library}`,
  ERR_KORVANE_REGISTRATION: (r) =>
    `the backend library ${r.library} refused its registration: ${r.step} returned ${r.value}, not ${REGISTERED}`,
  ERR_KORVANE_NO_EXPORT: (r) => `the backend library ${r.library} has no export ${r.symbol}`,
  ERR_KORVANE_BACKEND_EXCEPTION: (r) => `the backend library ${r.library} threw an exception in ${r.symbol}`,
  ERR_KORVANE_NOT_LOADED: (r) => `the listener finds no backend library: ${r.library || 'no folder is set'} is not loaded`,
  ERR_KORVANE_OTHER_COPY: (r) => `another copy of Korvane listens in this process: not listening to ${r.library}`,
  ERR_KORVANE_EXIT_HOOKS: (r) => `the listener was ended by the host's exit hooks: ${r.library}`,
};

// The folder of the last listen(), when it was relative: what it was
// resolved against, for the hint of a load that finds nothing there.
let relativeFolder = null;

/**
 * listen() started on `folder` (as given) and the add-on took `started`,
 * the folder resolved against the working directory of now and rewritten.
 */
function noteFolder(folder, started) {
  relativeFolder = path.isAbsolute(folder) ? null : { given: folder, started: path.resolve(started), cwd: process.cwd() };
}

function isFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

/**
 * What the message adds for the common mistakes: no folder yet, the
 * library's path given as its folder, a relative folder resolved against
 * another working directory than the one meant.
 */
function hints(report) {
  if (report.code === 'ERR_KORVANE_NO_FOLDER') return ['listen(folder) names it'];
  if (report.code !== 'ERR_KORVANE_LOAD' && report.code !== 'ERR_KORVANE_NOT_LOADED') return [];
  if (typeof report.library !== 'string' || report.library === '') return [];
  const found = [];
  const folder = path.dirname(report.library);
  if (path.basename(folder) === LIBRARY) {
    found.push(`give the folder that holds ${LIBRARY} (${path.dirname(folder)}), not the library itself`);
  } else if (isFile(folder)) {
    found.push(`${folder} is a file: give the folder that holds ${LIBRARY}`);
  }
  // Only where nothing is there: a library that is there but does not load,
  // or a file given as the folder, was found where it was meant to be.
  if (relativeFolder !== null && path.resolve(folder) === relativeFolder.started && found.length === 0 && !isFile(report.library)) {
    found.push(`the relative folder ${JSON.stringify(relativeFolder.given)} was resolved against the working directory ${relativeFolder.cwd}`);
  }
  return found;
}

/** A failure of the backend library that the add-on told apart: a load, a registration, an export, a call. */
class KorvaneError extends Error {
  /**
   * @param {string} code one of KorvaneError.codes
   * @param {string} message
   * @param {{ library?: string, reason?: string, step?: string, value?: number, symbol?: string }} [details]
   */
  constructor(code, message, details = {}) {
    super(message);
    this.code = code;
    this.library = details.library ?? '';
    this.reason = details.reason ?? '';
    if (details.step !== undefined) this.step = details.step;
    if (details.value !== undefined) this.value = details.value;
    if (details.symbol !== undefined) this.symbol = details.symbol;
  }

  /**
   * The error for one report of the add-on ({ code, library, reason, step,
   * value, symbol }). Its stack starts where the user called: below `where`,
   * the surface's function that throws it, or the frames that callSite()
   * took earlier (for a listener's fault, those of its listen()).
   */
  static fromReport(report, where = undefined) {
    const what = WHAT[report.code];
    const head = what ? what(report) : `the backend library ${report.library} failed (${report.code})`;
    const reason = typeof report.reason === 'string' ? report.reason : '';
    const told = reason === '' || head.includes(reason) ? head : `${head}: ${reason}`;
    const message = [told, ...hints(report)].join('; ');
    const details = { library: report.library, reason };
    for (const key of ['step', 'value', 'symbol']) {
      if (report[key] !== undefined && report[key] !== '') details[key] = report[key];
    }
    const error = new KorvaneError(report.code, message, details);
    if (typeof where === 'function') {
      Error.captureStackTrace(error, where);
    } else if (where !== undefined && where !== null) {
      const frames = String(where.stack);
      const at = frames.indexOf('\n');
      error.stack = `${error.name}: ${error.message}${at === -1 ? '' : frames.slice(at)}`;
    }
    return error;
  }
}

Object.defineProperty(KorvaneError.prototype, 'name', { value: 'KorvaneError', writable: true, configurable: true });

/** Every code a KorvaneError can carry. */
KorvaneError.codes = Object.freeze(Object.keys(WHAT));

/**
 * The frames of the user's call of `fn`, for an error that may come later.
 * Formatted only then, as formatting costs more than the capture; and
 * the frames live no longer than what holds the site (a listener's fault
 * callback, released when the listener ends).
 */
function callSite(fn) {
  const site = {};
  Error.captureStackTrace(site, fn);
  return site;
}

/** The error Node's own APIs throw for an aborted signal. */
class AbortError extends Error {
  constructor(message = 'The operation was aborted', options = undefined) {
    super(message, options);
    this.code = 'ABORT_ERR';
    this.name = 'AbortError';
  }
}

/** Node's description of a value that has the wrong type. */
function received(value) {
  if (value === null || value === undefined) return ` Received ${value}`;
  // Its target's name would say it is what it only stands for.
  if (isProxy(value)) return ' Received a Proxy';
  if (typeof value === 'function') return ` Received function ${value.name || '<anonymous>'}`;
  if (typeof value === 'object') {
    const name = value.constructor && value.constructor.name;
    return name ? ` Received an instance of ${name}` : ' Received an object';
  }
  // JSON.stringify throws for a BigInt; Node shows one as 10n.
  let shown = typeof value === 'symbol' ? value.toString() : typeof value === 'bigint' ? `${value}n` : JSON.stringify(value) ?? String(value);
  if (shown.length > 28) shown = `${shown.slice(0, 25)}...`;
  return ` Received type ${typeof value} (${shown})`;
}

function invalidArgType(name, expected, value) {
  const error = new TypeError(`The "${name}" argument must be ${expected}.${received(value)}`);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

function invalidArgValue(name, reason, value) {
  const error = new TypeError(`The "${name}" argument ${reason}.${received(value)}`);
  error.code = 'ERR_INVALID_ARG_VALUE';
  return error;
}

function outOfRange(name, range, value) {
  const error = new RangeError(`The value of "${name}" is out of range. It must be ${range}. Received ${String(value)}`);
  error.code = 'ERR_OUT_OF_RANGE';
  return error;
}

module.exports = { KorvaneError, AbortError, callSite, noteFolder, invalidArgType, invalidArgValue, outOfRange };
