// Reports as JavaScript objects, made on the JavaScript thread.
#include "Reports.h"

#include "GUILog.h"
#include "core/ReportFields.h"

namespace {

// Sets the fields ReportFields names on one object; a text V8 cannot make
// marks the whole object as failed.
class ObjectOut {
 public:
  ObjectOut() : m_object(Nan::New<v8::Object>()) {}
  void text(const char* key, const std::string& value) {
    v8::Local<v8::String> text;
    if (!Nan::New<v8::String>(value).ToLocal(&text)) {
      m_bFailed = true;
      return;
    }
    set(key, text);
  }
  void number(const char* key, double value) { set(key, Nan::New(value)); }
  void flag(const char* key, bool value) { set(key, Nan::New(value)); }
  v8::Local<v8::Object> object() const { return m_object; }
  bool failed() const { return m_bFailed; }

 private:
  void set(const char* key, v8::Local<v8::Value> value) {
    (void)Nan::Set(m_object, Nan::New(key).ToLocalChecked(), value);
  }
  v8::Local<v8::Object> m_object;
  bool m_bFailed = false;
};

}  // namespace

namespace Reports {

v8::Local<v8::Object> toObject(const BackendReport& report) {
  ObjectOut out;
  ReportFields::ofReport(report, out);
  return out.object();
}

}  // namespace Reports

void TakeLogFailure(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  LogFailure failure;
  try {
    if (!takeLogFailure(failure)) return;
  } catch (...) {
    return;  // no memory for the path: the surface stays silent
  }
  ObjectOut out;
  ReportFields::ofLogFailure(failure, out);
  if (!out.failed()) info.GetReturnValue().Set(out.object());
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
