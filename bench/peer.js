'use strict';
// The peer: the add-on's observable job done from JavaScript alone. koffi
// calls the backend's exports, a timer polls for results at the same
// interval, and every line the add-on would log is written the same way,
// one open-append-close per line, to the same file.
const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');

const CAPACITY = 1048576;
const LINE_LIMIT = 1022;
// Results handled in one turn of the event loop before it gets a say.
const RESULTS_PER_TURN = 64;
const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

const two = (n) => (n < 10 ? `0${n}` : `${n}`);

// ctime's layout, local time.
function timeText() {
  const d = new Date();
  const day = d.getDate();
  return `${DAYS[d.getDay()]} ${MONTHS[d.getMonth()]} ${day < 10 ? ' ' : ''}${day} ${two(d.getHours())}:${two(
    d.getMinutes(),
  )}:${two(d.getSeconds())} ${d.getFullYear()}`;
}

class PeerLog {
  constructor() {
    const folder = path.join(path.dirname(process.execPath), 'logs');
    fs.mkdirSync(folder, { recursive: true, mode: 0o755 });
    this.file = path.join(folder, 'addon.log');
    fs.rmSync(this.file, { force: true });
  }

  append(bytes) {
    const fd = fs.openSync(this.file, 'a+');
    try {
      fs.writeSync(fd, bytes);
    } finally {
      fs.closeSync(fd);
    }
  }

  line(message) {
    // Short messages cannot pass the limit even at 3 bytes a character.
    if (message.length * 3 > LINE_LIMIT) {
      message = Buffer.from(message).subarray(0, LINE_LIMIT).toString('latin1');
      this.append(Buffer.from(`[Addon]${timeText()}\t${message}\r\n`, 'latin1'));
      return;
    }
    this.append(`[Addon]${timeText()}\t${message}\r\n`);
  }

  // "get Result from dll(n): <text>", its bytes straight from the buffer.
  resultLine(length, buffer, textLength) {
    const message = `get Result from dll(${length}): `;
    const head = `[Addon]${timeText()}\t${message}`;
    const take = Math.min(textLength, LINE_LIMIT - message.length);
    const line = Buffer.allocUnsafe(head.length + take + 2);
    line.latin1Write(head, 0);
    buffer.copy(line, head.length, 0, take);
    line[head.length + take] = 13;
    line[head.length + take + 1] = 10;
    this.append(line);
  }
}

class PeerBridge {
  constructor() {
    this.log = new PeerLog();
    this.lib = null;
    this.buffer = Buffer.alloc(CAPACITY);
    this.length = new Int32Array(1);
    this.timer = null;
    this.immediate = null;
    this.running = false;
  }

  StartListenToResult(intervalMs, folder, onResult, onComplete) {
    this.log.line(`begin listen to dll at interval of ${intervalMs} ms`);
    this.folder = String(folder).replace('app.asar', 'app.asar.unpacked');
    this.log.line(`dir path: ${this.folder}`);
    this.intervalMs = intervalMs;
    this.onResult = onResult;
    this.onComplete = onComplete;
    this.running = true;
    this.timer = setTimeout(() => this.poll(), 0);
    return this.folder;
  }

  load() {
    if (this.lib) return true;
    const file = `${this.folder}/libsarnwick.so`;
    this.log.line(`try load dll :${file}`);
    try {
      this.lib = koffi.load(file);
    } catch (error) {
      this.log.line(`Load failed ${error.message}`);
      return false;
    }
    this.log.line('Load DLL successful ');
    this.file = file;
    this.exports = {
      setDllDirectory: this.lib.func('int setDllDirectory(const char *folder)'),
      startSaving: this.lib.func('int startSavingExecuteResult_CharStr()'),
      call: this.lib.func('int callAsyncFunction_CharStr(const char *name, const char *param, const char *callback)'),
      stop: this.lib.func('int stopAsyncEngine_CharStr()'),
      poll: this.lib.func('int getAsyncExecuteResult_CharStr(void *buffer, int capacity, void *length)'),
    };
    this.log.line(`notify folder path: ${this.folder}`);
    this.exports.setDllDirectory(this.folder);
    this.log.line('start');
    this.exports.startSaving();
    return true;
  }

  CallAsyncFunction(name, param, callback) {
    if (!this.load()) return;
    name = String(name);
    param = String(param);
    callback = String(callback);
    this.log.line(`begin call func ${name} paramLen(${Buffer.byteLength(param)}), callback(${callback})`);
    this.exports.call(name, param, callback);
    this.log.line(`end call func ${name}`);
  }

  poll() {
    this.timer = null;
    this.immediate = null;
    if (!this.running) return;
    if (!this.lib) {
      this.timer = setTimeout(() => this.poll(), this.intervalMs);
      return;
    }
    const { buffer, length } = this;
    for (let i = 0; i < RESULTS_PER_TURN; i++) {
      buffer[0] = 0;
      length[0] = 0;
      if (this.exports.poll(buffer, CAPACITY, length) !== 0) {
        this.timer = setTimeout(() => this.poll(), this.intervalMs);
        return;
      }
      let size = length[0];
      const nul = buffer.indexOf(0);
      this.log.resultLine(size, buffer, nul < 0 ? CAPACITY : nul);
      if (size > 0 && buffer[size - 1] === 0) size -= 1;
      const text = buffer.toString('utf8', 0, size);
      this.log.line('sent Result to js');
      this.onResult(text);
      if (!this.running) return;
    }
    this.immediate = setImmediate(() => this.poll());
  }

  StopListenToResult() {
    this.running = false;
    clearTimeout(this.timer);
    clearImmediate(this.immediate);
    this.log.line('start');
    if (this.lib) {
      this.exports.stop();
      this.log.line(`free ${this.file}`);
      this.lib.unload();
      this.lib = null;
    }
    this.log.line('addon stopped listen ');
    setImmediate(() => this.onComplete());
    return 'true';
  }
}

module.exports = { PeerBridge };
