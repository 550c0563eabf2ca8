// The functions exported to JavaScript: they read their arguments and hand
// the work to the steps every binding shares (core/Exported.h), the
// listener (binding/ResultListener) and the backend caller. Each runs on
// the JavaScript thread and lets nothing cross into JavaScript but the
// exception a conversion of an argument raised.
#include "async.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "binding/ProcessEnd.h"
#include "binding/Reports.h"
#include "binding/ResultListener.h"
#include "core/Exported.h"

namespace {

// Around each exported function. JavaScript runs again: if the host's exit
// hooks ran, the process went on after them. And an exit that began on
// another thread while it ran (a backend's own thread, say) must not see
// JavaScript run on beside it, whatever wait of ours let this thread go; the
// exiting thread itself never comes back here.
class InExportedFunction {
 public:
  InExportedFunction() {
    try {
      ProcessEnd::jsRunsAgain();
    } catch (...) {
      // Nothing crosses into JavaScript.
    }
  }
  ~InExportedFunction() { ListenerLife::get().parkIfExiting(); }
  InExportedFunction(const InExportedFunction&) = delete;
  InExportedFunction& operator=(const InExportedFunction&) = delete;
};

// A text argument by the host's string conversion, made before anything of
// ours is locked or started: it may run the application's own code. When
// the conversion throws, the text is empty, failed() is true and the
// exception stays pending for JavaScript. The backend takes C strings, so a
// text with a NUL passes only up to it; passed() is that length.
class TextArg {
 public:
  TextArg(v8::Local<v8::Value> value, const char* role) {
    Nan::TryCatch tryCatch;
    v8::Local<v8::String> text;
    if (!Nan::To<v8::String>(value).ToLocal(&text)) {
      tryCatch.ReThrow();
    } else {
      m_utf8.emplace(text);
    }
    Exported::noteText(role, failed(), passed(), length());
  }
  const char* c_str() const { return length() > 0 ? **m_utf8 : ""; }
  size_t length() const { return m_utf8 ? static_cast<size_t>(m_utf8->length()) : 0; }
  size_t passed() const { return std::strlen(c_str()); }
  bool failed() const { return !m_utf8; }

 private:
  std::optional<Nan::Utf8String> m_utf8;  // empty when the conversion threw
};

// A callback argument. A value that is not a function is kept as an empty
// callback, which is never called.
std::unique_ptr<Nan::Callback> newCallback(v8::Local<v8::Value> value, const char* role) {
  if (value->IsFunction()) return std::make_unique<Nan::Callback>(value.As<v8::Function>());
  logAddon("%s callback is not a function, it will not be called", role);
  return std::make_unique<Nan::Callback>();
}

// A stop's callback, with the async context it runs in. Made and run on the
// JavaScript thread.
struct StopCallback {
  explicit StopCallback(v8::Local<v8::Function> function)
      : m_callback(function), m_resource("korvane:StopListenToResult") {}
  void operator()() {
    Nan::HandleScope scope;
    (void)m_callback.Call(0, nullptr, &m_resource);
  }
  Nan::Callback m_callback;
  Nan::AsyncResource m_resource;
};

bool callBackend(const Nan::FunctionCallbackInfo<v8::Value>& info, BackendReport* report) {
  return Exported::callBackend(
      [&info](int index, const char* role) { return TextArg(info[index], role); }, report);
}

// What a start reads and gives back, for the steps of Exported::startListening.
class Start {
 public:
  Start(const Nan::FunctionCallbackInfo<v8::Value>& info, bool withFaults)
      : m_info(info), m_bWithFaults(withFaults) {}

  bool interval(int32_t& intervalMs) {
    return m_info[0]->Int32Value(Nan::GetCurrentContext()).To(&intervalMs);
  }
  TextArg folder() { return TextArg(m_info[1], "folder"); }
  void watch() { ProcessEnd::watch(); }
  void takeCallbacks() {
    m_pOnResult = newCallback(m_info[2], "result");
    m_pOnComplete = newCallback(m_info[3], "completion");
    if (m_bWithFaults) m_pOnFault = newCallback(m_info[4], "fault");
  }
  void returnFolder(const std::string& folder) {
    v8::Local<v8::String> result;
    if (Nan::New<v8::String>(folder).ToLocal(&result)) m_info.GetReturnValue().Set(result);
  }
  bool underWay() { return ProcessEnd::underWay(); }
  // The report is listen()'s; the raw function returns nothing.
  void refused(const BackendReport& report) {
    if (m_bWithFaults) {
      m_info.GetReturnValue().Set(Reports::toObject(report));
    } else {
      m_info.GetReturnValue().SetUndefined();
    }
  }
  bool startListener(int32_t intervalMs) {
    return ::startListener(intervalMs, std::move(m_pOnResult), std::move(m_pOnComplete),
                           std::move(m_pOnFault));
  }

 private:
  const Nan::FunctionCallbackInfo<v8::Value>& m_info;
  const bool m_bWithFaults;
  std::unique_ptr<Nan::Callback> m_pOnResult;
  std::unique_ptr<Nan::Callback> m_pOnComplete;
  std::unique_ptr<Nan::Callback> m_pOnFault;
};

void startListening(const Nan::FunctionCallbackInfo<v8::Value>& info, bool withFaults) {
  Start start(info, withFaults);
  Exported::startListening(start);
}

}  // namespace

void CallAsyncFunction(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  const InExportedFunction inside;
  try {
    (void)callBackend(info, nullptr);
  } catch (...) {
    // Nothing crosses into JavaScript; a failed log line has no one to tell.
  }
}

void StartListenToResult(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  const InExportedFunction inside;
  try {
    startListening(info, false);
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
}

void StopListenToResult(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  const InExportedFunction inside;
  try {
    if (info[0]->IsFunction()) {
      auto callback = std::make_shared<StopCallback>(info[0].As<v8::Function>());
      ListenerLife::get().stopWithCallback([callback] { (*callback)(); });
    } else {
      Exported::stopAndClose();
    }
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
  info.GetReturnValue().Set(Nan::New("true").ToLocalChecked());
}

void CallAsyncFunctionWithStatus(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  const InExportedFunction inside;
  try {
    BackendReport report;
    if (!callBackend(info, &report)) return;
    Exported::nameLibrary(report);
    info.GetReturnValue().Set(Reports::toObject(report));
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
}

void StartListenToResultWithFaults(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  const InExportedFunction inside;
  try {
    startListening(info, true);
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
}
