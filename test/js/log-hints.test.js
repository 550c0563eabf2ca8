'use strict';
// The text of the log's one warning for each cause the add-on reports: the
// hint says what to do for that cause, and sends nobody to set
// KORVANE_LOG_DIR "to a folder you can write" when it names one already
// and the folder is not the trouble.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { logFailureMessage } = require('../../lib/logWarning.js');

const DEFAULT_HINT = 'Set KORVANE_LOG_DIR to a folder you can write, for example KORVANE_LOG_DIR=$HOME/korvane-logs';
const errno = { EACCES: 13, ENXIO: 6, EAGAIN: 11, ENOTDIR: 20, EISDIR: 21, ENOSPC: 28, EFBIG: 27, EROFS: 30 };

const rows = [
  {
    name: 'a default folder that cannot be made: the README says this one word for word',
    failure: { kind: 'folder', path: '/usr/bin/logs', errno: errno.EACCES, reason: 'Permission denied', chosen: false },
    says: [`its folder /usr/bin/logs cannot be made (EACCES: Permission denied). ${DEFAULT_HINT}`],
  },
  {
    name: 'the folder KORVANE_LOG_DIR names cannot be made',
    failure: { kind: 'folder', path: '/srv/logs', errno: errno.EACCES, reason: 'Permission denied', chosen: true },
    says: ['KORVANE_LOG_DIR names this folder: set it to a folder you can write'],
    not: ['for example'],
  },
  {
    name: 'a FIFO without a reader in the folder KORVANE_LOG_DIR names',
    failure: { kind: 'file', path: '/home/u/logs/addon.log', errno: errno.ENXIO, reason: 'No such device or address', chosen: true },
    says: ['(ENXIO: addon.log is not a regular file', 'Give it a reader that reads, or remove it', 'KORVANE_LOG_DIR, which names this folder now'],
    not: [DEFAULT_HINT],
  },
  {
    name: 'a FIFO nobody reads beside the executable',
    failure: { kind: 'write', path: '/opt/app/logs/addon.log', errno: errno.EAGAIN, reason: 'Resource temporarily unavailable', chosen: false },
    says: ['Give it a reader that reads, or remove it', 'or set KORVANE_LOG_DIR to a folder you can write'],
  },
  {
    name: 'a plain file where the default folder would be',
    failure: { kind: 'file', path: '/opt/app/logs/addon.log', errno: errno.ENOTDIR, reason: 'Not a directory', chosen: false },
    says: ['A file stands where the folder /opt/app/logs would be: remove it'],
  },
  {
    name: 'KORVANE_LOG_DIR below a plain file',
    failure: { kind: 'folder', path: '/home/u/file/logs', errno: errno.ENOTDIR, reason: 'Not a directory', chosen: true },
    says: ['A file stands where KORVANE_LOG_DIR has a folder'],
    not: [DEFAULT_HINT],
  },
  {
    name: "a folder at the log's place",
    failure: { kind: 'file', path: '/opt/app/logs/addon.log', errno: errno.EISDIR, reason: 'Is a directory', chosen: false },
    says: ["A folder stands at the log's place: remove it"],
  },
  {
    name: 'a full file system',
    failure: { kind: 'write', path: '/home/u/logs/addon.log', errno: errno.ENOSPC, reason: 'No space left on device', chosen: true },
    says: ['Its file system is full: free some space', 'on another file system', 'KORVANE_LOG_MAX_BYTES'],
    not: ['you can write'],
  },
  {
    name: "the process's file-size limit",
    failure: { kind: 'write', path: '/home/u/logs/addon.log', errno: errno.EFBIG, reason: 'File too large', chosen: false },
    says: ['(ulimit -f): cap the log with KORVANE_LOG_MAX_BYTES'],
    not: [DEFAULT_HINT],
  },
  {
    name: "another user's file",
    failure: { kind: 'file', path: '/opt/app/logs/addon.log', errno: errno.EACCES, reason: 'Permission denied', chosen: false },
    says: ['The file is not yours to write: remove it, or set KORVANE_LOG_DIR'],
  },
  {
    name: 'no folder beside the executable',
    failure: { kind: 'executable', path: '', errno: 36, reason: 'File name too long', chosen: false },
    says: ["the host executable's path cannot be read whole", DEFAULT_HINT],
  },
  {
    name: 'a FIFO the first line replaced',
    failure: { kind: 'replaced', path: '/home/u/logs/addon.log', errno: 0, reason: '', chosen: true, given: 'FIFO' },
    says: ['replaced a FIFO at /home/u/logs/addon.log', 'a reader of the FIFO gets nothing', 'tail -F /home/u/logs/addon.log'],
    not: ['is not written'],
  },
  {
    name: 'a refused cap',
    failure: { kind: 'cap', path: '/home/u/logs/addon.log', errno: 0, reason: '', chosen: true, given: '10M' },
    says: ['no cap: KORVANE_LOG_MAX_BYTES="10M" is not a whole number of bytes from 1056 on', '/home/u/logs/addon.log is written in full'],
    not: ['is not written'],
  },
];

for (const row of rows) {
  test(row.name, () => {
    const message = logFailureMessage(row.failure);
    for (const part of row.says) assert.ok(message.includes(part), `${JSON.stringify(part)} not in\n${message}`);
    for (const part of row.not ?? []) assert.ok(!message.includes(part), `${JSON.stringify(part)} in\n${message}`);
  });
}
