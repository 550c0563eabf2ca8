// The functions exported to JavaScript: they read their arguments and hand
// the work to the listener's owner (core/ListenerLife), the listener
// (binding/ResultListener) and the backend caller. Each runs on the
// JavaScript thread and lets nothing cross into JavaScript but the exception
// a conversion of an argument raised.
#include "async.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "DllCaller.h"
#include "GUILog.h"
#include "UTF8String.h"
#include "binding/ProcessEnd.h"
#include "binding/Reports.h"
#include "binding/ResultListener.h"
#include "core/BackendReport.h"
#include "core/Figures.h"
#include "core/ListenerLife.h"
#include "core/OneListener.h"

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
      logAddon("%s conversion failed", role);
      return;
    }
    m_utf8.emplace(text);
    if (passed() != length()) {
      logAddon("%s has a NUL byte: %lu of its %lu bytes pass", role,
               static_cast<unsigned long>(passed()), static_cast<unsigned long>(length()));
    }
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

// Refused: another copy of the add-on listens in this process. Its return
// value is the report of it for listen() (withReport), nothing for the raw
// function.
void refuseOtherCopy(const Nan::FunctionCallbackInfo<v8::Value>& info, bool withReport) {
  const std::string self = OneListener::thisCopy();
  logAddon("another copy of Korvane listens in this process, not listening (this copy: %s)",
           self.c_str());
  if (!withReport) {
    info.GetReturnValue().SetUndefined();
    return;
  }
  BackendReport report;
  report.code = "ERR_KORVANE_OTHER_COPY";
  report.library = ModuleCaller_Backend::getInstance().dllPath().m_str;
  report.reason = "one copy of Korvane listens per process; this copy is " + self;
  info.GetReturnValue().Set(Reports::toObject(report));
}

// The first "app.asar" becomes "app.asar.unpacked", where the host unpacks
// native files; a folder that already names "app.asar.unpacked" there is
// left as it is.
void rewriteArchiveFolder(std::string& folder) {
  static constexpr char kArchive[] = "app.asar";
  static constexpr char kUnpacked[] = ".unpacked";
  const size_t at = folder.find(kArchive);
  if (at == std::string::npos) return;
  const size_t end = at + sizeof kArchive - 1;
  const size_t after = end + sizeof kUnpacked - 1;
  if (folder.compare(end, sizeof kUnpacked - 1, kUnpacked) == 0 &&
      (after == folder.size() || folder[after] == '/')) {
    return;
  }
  folder.insert(end, kUnpacked);
}

int32_t clampInterval(int32_t intervalMs) {
  const int32_t clamped =
      intervalMs < 0 ? kNegativeIntervalMs : std::min(intervalMs, kMaxIntervalMs);
  if (clamped != intervalMs) {
    logAddon("interval %d ms out of range, using %d ms", intervalMs, clamped);
  }
  return clamped;
}

// JavaScript thread: loads the library if needed and, when `report` is
// given, says how that went. A failed load is remembered for the polls
// either way; a report nobody reads is not built.
bool loadBackend(ModuleCaller_Backend& backend, BackendReport* report) {
  ModuleCaller_Backend::clearFault();
  const int loaded = backend.loadDll();
  if (loaded == 0 && report == nullptr) {
    BackendReports::forgetLoad();
    return true;
  }
  BackendReport made = BackendReports::ofLoad(loaded, ModuleCaller_Backend::lastFault());
  if (report != nullptr) *report = std::move(made);
  if (loaded == 0) return true;
  backend.unloadDll();
  return false;
}

// One call of the backend. Without a library nothing is converted. The
// texts are converted before the gate of a stop under way is taken: a
// conversion may run the application's code, even a stop or a start. The
// library is loaded again behind the gate, as that code or the stop's round
// may have closed it. False when a conversion failed and nothing was called.
// `report`, when given, gets what the load and the call came to.
bool callBackend(const Nan::FunctionCallbackInfo<v8::Value>& info, BackendReport* report) {
  ModuleCaller_Backend& backend = ModuleCaller_Backend::getInstance();
  if (!loadBackend(backend, report)) return true;
  const TextArg name(info[0], "function name");
  if (name.failed()) return false;
  const TextArg param(info[1], "parameter");
  if (param.failed()) return false;
  // An empty text, and the call goes on.
  const TextArg callback(info[2], "callback text");
  const ListenerLife::CallGate gate;
  if (!loadBackend(backend, report)) return true;
  // The parameter's whole length; a NUL in it was logged with what passes.
  logAddon("begin call func %s paramLen(%lu), callback(%s)", name.c_str(),
           static_cast<unsigned long>(param.length()), callback.c_str());
  if (report != nullptr) ModuleCaller_Backend::clearFault();
  const int status =
      backend.do_callAsyncFunction_CharStr(name.c_str(), param.c_str(), callback.c_str());
  if (report != nullptr)
    *report = BackendReports::ofCall(status, ModuleCaller_Backend::lastFault());
  logAddon("end call func %s", name.c_str());
  return true;
}

// StartListenToResult and its form with a fault callback.
void startListening(const Nan::FunctionCallbackInfo<v8::Value>& info, bool withFaults) {
  int32_t intervalMs = 0;
  if (!info[0]->Int32Value(Nan::GetCurrentContext()).To(&intervalMs)) {
    logAddon("interval conversion failed, not listening");
    return;
  }
  const TextArg folderText(info[1], "folder");
  if (folderText.failed()) {
    logAddon("not listening");
    return;
  }
  // Before anything of the new start: the stop's round reads the library
  // path that this start is about to change.
  ListenerLife& life = ListenerLife::get();
  life.finishPendingStop();
  ProcessEnd::watch();
  CUtf8String folder(folderText.c_str());
  logAddon("begin listen to dll at interval of %d ms", intervalMs);
  intervalMs = clampInterval(intervalMs);
  std::unique_ptr<Nan::Callback> onResult = newCallback(info[2], "result");
  std::unique_ptr<Nan::Callback> onComplete = newCallback(info[3], "completion");
  std::unique_ptr<Nan::Callback> onFault = withFaults ? newCallback(info[4], "fault") : nullptr;

  rewriteArchiveFolder(folder.m_str);
  ModuleCaller_Backend& backend = ModuleCaller_Backend::getInstance();
  backend.setBackendFolderPath(folder);
  BackendReports::forgetLoad();
  logAddon("dir path: %s", folder.c_str());
  v8::Local<v8::String> result;
  if (Nan::New<v8::String>(folder.m_str).ToLocal(&result)) info.GetReturnValue().Set(result);
  if (ProcessEnd::underWay()) {
    logAddon("process is exiting, not listening");
    return;
  }

  // One listener across copies of the add-on (core/OneListener.h): refused
  // before this start touches the backend that another copy listens on.
  if (OneListener::claim() == OneListener::Claim::kOtherCopy) {
    refuseOtherCopy(info, withFaults);
    return;
  }
  // One listener at a time: a new start replaces the running one, so no
  // two ever poll and a stop has exactly one acknowledgement to wait for.
  if (life.hasLiveRun()) {
    logAddon("stopping the running listener first");
    life.replaceRunning();
  }
  // Calls from now on reach the library this start names: another one that
  // is open ends first, as a stop ends it.
  if (backend.openDiffersFromPath()) {
    logAddon("another library is named, closing the open one");
    backend.unloadDll();
  }
  if (!startListener(intervalMs, std::move(onResult), std::move(onComplete), std::move(onFault))) {
    logAddon("cannot wake the JavaScript thread from the listener, not listening");
    OneListener::release();
  }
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
      ListenerLife& life = ListenerLife::get();
      life.finishPendingStop();
      life.stopAndWait();
      ModuleCaller_Backend::getInstance().unloadDll();
      logAddon("addon stopped listen ");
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
    if (report.library.empty()) {
      ModuleCaller_Backend& backend = ModuleCaller_Backend::getInstance();
      report.library = backend.openPath();
      if (report.library.empty()) report.library = backend.dllPath().m_str;
    }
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
