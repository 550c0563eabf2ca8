'use strict';
// Loads Korvane.node from build/Release, then build/Debug; exports its three
// functions, then the listen() surface built on them (lib/listener.js).
const path = require('node:path');

function load() {
  const tried = [];
  for (const type of ['Release', 'Debug']) {
    const file = path.join(__dirname, 'build', type, 'Korvane.node');
    try {
      return require(file);
    } catch (error) {
      if (error.code !== 'MODULE_NOT_FOUND' || !String(error.message).includes(file)) throw error;
      tried.push(file);
    }
  }
  const error = new Error(`Korvane.node is not built; tried:\n  ${tried.join('\n  ')}\nRun "npm install" to build it.`);
  error.code = 'MODULE_NOT_FOUND';
  throw error;
}

const addon = load();
const raw = {
  StartListenToResult: addon.StartListenToResult,
  CallAsyncFunction: addon.CallAsyncFunction,
  StopListenToResult: addon.StopListenToResult,
};
const { listen, call, Listener } = require('./lib/listener')(raw);

module.exports = { ...raw, listen, call, Listener };
