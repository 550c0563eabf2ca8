'use strict';
// The Node-API peer (bench/napi_peer.cc) behind the add-on's three raw
// functions, so that bench/phase.js drives it as it drives the add-on.
const path = require('node:path');

const file = path.join(__dirname, '..', 'build-bench', 'napi', 'napi_peer.node');

class NapiPeerBridge {
  /** `batched`: one wake-up of the JavaScript thread for all results queued by then. */
  constructor(batched) {
    this.native = require(file);
    this.batched = batched;
  }

  StartListenToResult(intervalMs, folder, onResult, onComplete) {
    return this.native.start(intervalMs, folder, onResult, onComplete, this.batched);
  }

  CallAsyncFunction(name, param, callback) {
    this.native.call(name, param, callback);
  }

  StopListenToResult() {
    this.native.stop();
    return 'true';
  }
}

module.exports = { NapiPeerBridge };
