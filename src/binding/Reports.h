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
// answered once); else, once per process, { kind, path, errno, reason } of
// the last line that could not be written: kind is "folder", "file",
// "write" or "executable" (its path cannot be read whole, so there is no
// folder beside it; path is then empty), reason the system's text for errno.
void TakeLogFailure(const Nan::FunctionCallbackInfo<v8::Value>& info);
