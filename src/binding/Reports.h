// Reports as JavaScript objects: what a backend step came to
// (core/BackendReport.h), and the log's last failure for the surface's one
// warning.
#pragma once

#include <nan.h>

#include "core/BackendReport.h"

namespace Reports {

// JavaScript thread: { code, status, library, reason, step, value, symbol }
// and, for KORVANE_HELD_BACK, { counted, held, waitedMs }.
v8::Local<v8::Object> toObject(const BackendReport& report);

}  // namespace Reports

// TakeLogFailure(): undefined while the log is written (and after it has
// answered once); else, once per process, { kind, path, errno, reason,
// chosen } of the last line that could not be written: kind is "folder",
// "file", "write" or "executable" (its path cannot be read whole, so there
// is no folder beside it; path is then empty), reason the system's text for
// errno, chosen true when KORVANE_LOG_DIR named the folder. Then, once each,
// { kind: "replaced", path, given } when the previous run's file was not a
// regular file (given: "FIFO", "socket", ...), and { kind: "cap", path,
// given } when KORVANE_LOG_MAX_BYTES was refused (given: its text).
void TakeLogFailure(const Nan::FunctionCallbackInfo<v8::Value>& info);

// LogFile(): the path of the log file this process writes, or undefined
// when its last line failed or there is no log.
void LogFile(const Nan::FunctionCallbackInfo<v8::Value>& info);

// WriteLogLine(text): one line of the surface's own in the log, cut at
// 1,022 bytes as every caller's is. Returns nothing, throws nothing.
void WriteLogLine(const Nan::FunctionCallbackInfo<v8::Value>& info);
