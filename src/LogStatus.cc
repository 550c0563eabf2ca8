// Hands the log's last failure to the listen()/call() surface, once.
#include "LogStatus.h"

#include <cstring>

#include "GUILog.h"

namespace {

const char* kindName(LogFailure::Kind kind) {
  switch (kind) {
    case LogFailure::kFolder:
      return "folder";
    case LogFailure::kFile:
      return "file";
    case LogFailure::kWrite:
      return "write";
    case LogFailure::kExecutable:
      return "executable";
  }
  return "file";
}

void setField(v8::Local<v8::Object> report, const char* name, v8::Local<v8::Value> value) {
  (void)Nan::Set(report, Nan::New(name).ToLocalChecked(), value);
}

}  // namespace

void TakeLogFailure(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  LogFailure failure;
  try {
    if (!takeLogFailure(failure)) return;
  } catch (...) {
    return;  // no memory for the path: the surface stays silent
  }
  char reason[256] = "";
  // The GNU form may return a static text instead of filling the buffer.
  const char* text = strerror_r(failure.error, reason, sizeof reason);
  v8::Local<v8::Object> report = Nan::New<v8::Object>();
  setField(report, "kind", Nan::New(kindName(failure.kind)).ToLocalChecked());
  v8::Local<v8::String> path;
  if (!Nan::New(failure.path).ToLocal(&path)) return;
  setField(report, "path", path);
  setField(report, "errno", Nan::New(failure.error));
  setField(report, "reason", Nan::New(text != nullptr ? text : "").ToLocalChecked());
  info.GetReturnValue().Set(report);
}
