// The log's state for the listen()/call() surface.
#pragma once

#include <nan.h>

// TakeLogFailure(): undefined while the log is written (and after it has
// answered once); else, once per process, { kind, path, errno, reason } of
// the last line that could not be written: kind is "folder", "file",
// "write" or "executable" (its path cannot be read whole, so there is no
// folder beside it; path is then empty), reason the system's text for errno.
void TakeLogFailure(const Nan::FunctionCallbackInfo<v8::Value>& info);
