// The three functions exported to JavaScript: they read their arguments and
// hand the work to the listener, the stop and the process-end rooms. Each
// runs on the JavaScript thread and lets nothing cross into JavaScript.
#include "async.h"

#include <algorithm>
#include <memory>
#include <string>

#include "AsyncStop.h"
#include "DllCaller.h"
#include "GUILog.h"
#include "ListenState.h"
#include "ProcessEnd.h"
#include "ResultListener.h"
#include "UTF8String.h"

namespace {

// The longest pause whose microseconds fit 32 bits.
constexpr int32_t kMaxIntervalMs = 4294967;
// What a negative interval becomes: polling without a pause would take a
// whole core, which nobody asks for with a negative number.
constexpr int32_t kNegativeIntervalMs = 1;

// Around each exported function: an exit that began on another thread
// while it ran (a backend's own thread, say) must not see JavaScript run on
// beside it, whatever wait of ours let this thread go. The exiting thread
// itself never comes back here.
class InExportedFunction {
 public:
  InExportedFunction() = default;
  ~InExportedFunction() { ListenState::parkIfExiting(); }
  InExportedFunction(const InExportedFunction&) = delete;
  InExportedFunction& operator=(const InExportedFunction&) = delete;
};

// A text argument by the host's string conversion. Nan::Utf8String leaves
// its buffer unterminated when the conversion throws; that reads as empty.
class TextArg {
 public:
  explicit TextArg(v8::Local<v8::Value> value) : m_utf8(value) {}
  const char* c_str() const { return m_utf8.length() > 0 ? *m_utf8 : ""; }
  size_t length() const { return static_cast<size_t>(m_utf8.length()); }

 private:
  Nan::Utf8String m_utf8;
};

// A callback argument. A value that is not a function is kept as an empty
// callback, which is never called.
Nan::Callback* newCallback(v8::Local<v8::Value> value, const char* role) {
  if (value->IsFunction()) return new Nan::Callback(value.As<v8::Function>());
  logAddon("%s callback is not a function, it will not be called", role);
  return new Nan::Callback();
}

int32_t clampInterval(int32_t intervalMs) {
  const int32_t clamped =
      intervalMs < 0 ? kNegativeIntervalMs : std::min(intervalMs, kMaxIntervalMs);
  if (clamped != intervalMs) {
    logAddon("interval %d ms out of range, using %d ms", intervalMs, clamped);
  }
  return clamped;
}

}  // namespace

void CallAsyncFunction(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  const InExportedFunction inside;
  try {
    const AsyncStop::CallDuringStop gate;
    ModuleCaller_Backend& backend = ModuleCaller_Backend::getInstance();
    if (backend.loadDll() != 0) {
      backend.unloadDll();
      return;
    }
    const TextArg name(info[0]);
    const TextArg param(info[1]);
    const TextArg callback(info[2]);
    logAddon("begin call func %s paramLen(%lu), callback(%s)", name.c_str(),
             static_cast<unsigned long>(param.length()), callback.c_str());
    backend.do_callAsyncFunction_CharStr(name.c_str(), param.c_str(), callback.c_str());
    logAddon("end call func %s", name.c_str());
  } catch (...) {
    // Nothing crosses into JavaScript; a failed log line has no one to tell.
  }
}

void StartListenToResult(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  const InExportedFunction inside;
  try {
    int32_t intervalMs = 0;
    if (!info[0]->Int32Value(Nan::GetCurrentContext()).To(&intervalMs)) {
      logAddon("interval conversion failed, not listening");
      return;
    }
    // Before anything of the new start: the stop's round reads the library
    // path that this start is about to change.
    AsyncStop::finishPending();
    ProcessEnd::watch();
    AsyncStop::watchListeners();
    const TextArg folderText(info[1]);
    CUtf8String folder(folderText.c_str());
    logAddon("begin listen to dll at interval of %d ms", intervalMs);
    intervalMs = clampInterval(intervalMs);
    std::unique_ptr<Nan::Callback> onResult(newCallback(info[2], "result"));
    std::unique_ptr<Nan::Callback> onComplete(newCallback(info[3], "completion"));

    const size_t at = folder.m_str.find("app.asar");
    if (at != std::string::npos) folder.m_str.replace(at, 8, "app.asar.unpacked");
    ModuleCaller_Backend::getInstance().setBackendFolderPath(folder);
    logAddon("dir path: %s", folder.c_str());
    v8::Local<v8::String> result;
    if (Nan::New<v8::String>(folder.m_str).ToLocal(&result)) info.GetReturnValue().Set(result);
    if (ProcessEnd::underWay()) {
      logAddon("process is exiting, not listening");
      return;
    }

    // One listener at a time: a new start replaces the running one, so no
    // two ever poll and a stop has exactly one acknowledgement to wait for.
    if (ListenState::listening()) {
      logAddon("stopping the running listener first");
      ListenState::stopAndWait();
    }
    startListener(intervalMs, onResult.release(), onComplete.release());
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
}

void StopListenToResult(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  const InExportedFunction inside;
  try {
    if (info[0]->IsFunction()) {
      AsyncStop::stop(info[0].As<v8::Function>());
    } else {
      AsyncStop::finishPending();
      ListenState::stopAndWait();
      ModuleCaller_Backend::getInstance().unloadDll();
      logAddon("addon stopped listen ");
    }
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
  info.GetReturnValue().Set(Nan::New("true").ToLocalChecked());
}
