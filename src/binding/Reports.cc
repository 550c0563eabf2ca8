// Reports as JavaScript objects, made on the JavaScript thread.
#include "Reports.h"

#include <cstring>

#include "GUILog.h"

namespace {

void setString(v8::Local<v8::Object> object, const char* key, const std::string& value) {
  v8::Local<v8::String> text;
  if (Nan::New<v8::String>(value).ToLocal(&text)) {
    (void)Nan::Set(object, Nan::New(key).ToLocalChecked(), text);
  }
}

void setField(v8::Local<v8::Object> report, const char* name, v8::Local<v8::Value> value) {
  (void)Nan::Set(report, Nan::New(name).ToLocalChecked(), value);
}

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
    case LogFailure::kReplaced:
      return "replaced";
    case LogFailure::kCap:
      return "cap";
  }
  return "file";
}

}  // namespace

namespace Reports {

v8::Local<v8::Object> toObject(const BackendReport& report) {
  v8::Local<v8::Object> object = Nan::New<v8::Object>();
  if (report.code != nullptr) {
    (void)Nan::Set(object, Nan::New("code").ToLocalChecked(),
                   Nan::New(report.code).ToLocalChecked());
  }
  (void)Nan::Set(object, Nan::New("status").ToLocalChecked(), Nan::New(report.status));
  setString(object, "library", report.library);
  if (!report.reason.empty()) setString(object, "reason", report.reason);
  if (!report.step.empty()) {
    setString(object, "step", report.step);
    (void)Nan::Set(object, Nan::New("value").ToLocalChecked(), Nan::New(report.value));
  }
  if (!report.symbol.empty()) setString(object, "symbol", report.symbol);
  if (report.code != nullptr && std::strcmp(report.code, kHeldBackCode) == 0) {
    const HeldBack& what = report.heldBack;
    (void)Nan::Set(object, Nan::New("counted").ToLocalChecked(),
                   Nan::New(static_cast<double>(what.m_nCounted)));
    (void)Nan::Set(object, Nan::New("held").ToLocalChecked(),
                   Nan::New(static_cast<double>(what.m_nHeld)));
    (void)Nan::Set(object, Nan::New("waitedMs").ToLocalChecked(),
                   Nan::New(static_cast<double>(what.m_nWaitedMs)));
  }
  return object;
}

}  // namespace Reports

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
  setField(report, "chosen", Nan::New(failure.chosen));
  if (failure.kind == LogFailure::kReplaced || failure.kind == LogFailure::kCap) {
    v8::Local<v8::String> given;
    if (!Nan::New(failure.given).ToLocal(&given)) return;
    setField(report, "given", given);
  }
  info.GetReturnValue().Set(report);
}

void LogFile(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  std::string path;
  try {
    if (!writtenLogFile(path)) return;
  } catch (...) {
    return;
  }
  v8::Local<v8::String> text;
  if (Nan::New(path).ToLocal(&text)) info.GetReturnValue().Set(text);
}

void WriteLogLine(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  if (info.Length() < 1 || !info[0]->IsString()) return;
  const Nan::Utf8String text(info[0]);
  if (*text == nullptr) return;
  try {
    logAddon("%s", *text);
  } catch (...) {
    // No memory for the line: it is dropped, as any line of the log can be.
  }
}
