// The exported functions and the polling result listener.
#include "async.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "DllCaller.h"
#include "GUILog.h"
#include "UTF8String.h"

std::atomic<EListenState> g_eListenState{eListenIdle};

namespace {

constexpr int kResultCapacity = 1048576;
// The longest pause whose microseconds fit 32 bits.
constexpr int32_t kMaxIntervalMs = 4294967;

// Listeners queued and not yet at the end of their run. Starts and stops
// run on the JavaScript thread and keep this at 0 or 1.
std::atomic<int> g_nLiveListeners{0};

// Set once the process has begun to end by a C-level exit(), on whatever
// thread called it.
std::atomic<bool> g_bExiting{false};

// JavaScript thread, when the listener's next callback finds an exit running
// on another thread. It waits here for the process to end rather than run on
// beside the exit handlers, which destroy the host's statics, and it can
// never reach its own natural end and call exit() at once with the other.
[[noreturn]] void awaitTheExit() {
  for (;;) pause();
}

// True on the pool thread while it runs a listener.
thread_local bool t_bListenerThread = false;

// Listener objects not yet deleted, and the host's continuation of an
// environment teardown that waits for them. JavaScript thread only.
int g_nListenerObjects = 0;
void (*g_pTeardownDone)(void*) = nullptr;
void* g_pTeardownArg = nullptr;

// Cuts a listener's pause short when a stop is requested.
std::mutex g_pauseMutex;
std::condition_variable g_pauseWake;

void requestStop() {
  g_eListenState.store(eListenStopRequested);
  { std::lock_guard<std::mutex> lock(g_pauseMutex); }
  g_pauseWake.notify_all();
}

// Requests a stop and waits in 30 ms steps, the first before the first
// look, for the listener to acknowledge it. Returns at once when none is
// queued or running. Whether one is must be read before the request: a
// listener woken from its pause may be gone before a later look.
void stopListenerAndWait() {
  const bool listening = g_nLiveListeners.load() != 0;
  requestStop();
  if (!listening) {
    g_eListenState.store(eListenIdle);
    return;
  }
  do {
    usleep(30000);
  } while (g_nLiveListeners.load() != 0);
}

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

class ContinuouslyResultListener : public Nan::AsyncProgressQueueWorker<char> {
 public:
  ContinuouslyResultListener(Nan::Callback* complete, Nan::Callback* progress, int32_t intervalMs)
      : Nan::AsyncProgressQueueWorker<char>(complete),
        m_pProgressCallback(progress),
        m_nIntervalMs(intervalMs) {
    ++g_nListenerObjects;
  }

  // JavaScript thread, once the host has closed the notification handle.
  ~ContinuouslyResultListener() override {
    if (--g_nListenerObjects == 0 && g_pTeardownDone != nullptr) {
      auto done = g_pTeardownDone;
      g_pTeardownDone = nullptr;
      done(g_pTeardownArg);
    }
  }

  // Worker thread: polls until a stop is requested.
  void Execute(const ExecutionProgress& progress) override {
    t_bListenerThread = true;
    // Zeroed: a result without its NUL is read up to the first NUL.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kResultCapacity]());
    if (buffer == nullptr) logAddon("no memory for the result buffer, listener ends");
    while (buffer != nullptr && g_eListenState.load() == eListenRunning) {
      int length = 0;
      int status = -1;
      try {
        status = ModuleCaller_Backend::getInstance().do_getAsyncExecuteResult_CharStr(
            buffer.get(), kResultCapacity, length);
        if (status == 0) {
          sendResult(progress, buffer.get(), length);
        } else {
          pause();
        }
      } catch (...) {
        // Out of memory for a log line or a result: nothing may leave a
        // pool thread, so wait and poll again.
        pause();
      }
      if (status == 0) clearResult(buffer.get(), length);
    }
    g_eListenState.store(eListenIdle);
    buffer.reset();
    t_bListenerThread = false;
    g_nLiveListeners.fetch_sub(1);
  }

  // JavaScript thread: one result to the result callback.
  void HandleProgressCallback(const char* data, size_t size) override {
    if (g_bExiting.load()) awaitTheExit();
    if (data == nullptr || m_pProgressCallback->IsEmpty() || g_pTeardownDone != nullptr) return;
    Nan::HandleScope scope;
    v8::Local<v8::String> text;
    if (!Nan::New<v8::String>(data, static_cast<int>(size)).ToLocal(&text)) return;
    v8::Local<v8::Value> argv[] = {text};
    m_pProgressCallback->Call(1, argv, async_resource);
  }

  // JavaScript thread: the completion callback, with no arguments.
  void HandleOKCallback() override {
    if (g_bExiting.load()) awaitTheExit();
    if (callback == nullptr || callback->IsEmpty() || g_pTeardownDone != nullptr) return;
    Nan::HandleScope scope;
    callback->Call(0, nullptr, async_resource);
  }

 private:
  void sendResult(const ExecutionProgress& progress, const char* buffer, int length) {
    // The text may lack its NUL: the precision keeps the log from reading
    // more than a line holds, far short of the buffer's end.
    logAddon("get Result from dll(%d): %.*s", length, kLogMessageMax, buffer);
    int sendLength = length;
    if (length < 0 || length > kResultCapacity) {
      sendLength = static_cast<int>(strnlen(buffer, kResultCapacity));
      logAddon("Result length %d out of range, sending its text of %d bytes", length, sendLength);
    }
    if (sendLength > 0 && buffer[sendLength - 1] == '\0') --sendLength;
    progress.Send(buffer, static_cast<size_t>(sendLength));
    logAddon("sent Result to js");
  }

  // So that a later result without its NUL never reads as this one's tail.
  static void clearResult(char* buffer, int length) {
    size_t used = strnlen(buffer, kResultCapacity);
    if (length > 0 && length <= kResultCapacity) used = std::max<size_t>(used, length);
    std::memset(buffer, 0, std::min<size_t>(used + 1, kResultCapacity));
  }

  void pause() const {
    if (m_nIntervalMs <= 0) return;
    std::unique_lock<std::mutex> lock(g_pauseMutex);
    g_pauseWake.wait_for(lock, std::chrono::milliseconds(m_nIntervalMs),
                         [] { return g_eListenState.load() != eListenRunning; });
  }

  std::unique_ptr<Nan::Callback> m_pProgressCallback;
  int32_t m_nIntervalMs;
};

// The first 'exit' listener of the process. Node joins its worker pool
// before the process ends, so a listener still polling would hang every
// exit path; it goes first because an earlier 'exit' listener that throws
// keeps the later ones from running. The library stays open: the backend
// caller closes it at exit.
void StopListenerAtExit(const Nan::FunctionCallbackInfo<v8::Value>&) {
  if (g_nLiveListeners.load() == 0) return;
  requestStop();
  while (g_nLiveListeners.load() != 0) usleep(1000);
  logAddon("listener stopped at exit");
}

// Among the exit handlers of every C-level exit(): a backend's own thread, an
// export or another add-on on the JavaScript thread, a poll on the listener's
// thread, and Node's own last step. Registered after the backend caller was
// made, so it runs before the caller closes the library, and before Node's
// own handlers join the worker pool, which a polling listener would hang.
void StopListenerAtExitCall(int status, void*) {
  g_bExiting.store(true);
  if (t_bListenerThread) {
    // exit() inside a poll: the host's pool shutdown would join this very
    // thread and abort. End here, with the code asked for, after the close
    // that the exit handlers would have done.
    logAddon("exit(%d) called inside a poll, ending the process here", status);
    ModuleCaller_Backend::getInstance().unloadAtExit();
    _exit(status);
  }
  if (g_nLiveListeners.load() == 0) return;
  requestStop();
  while (g_nLiveListeners.load() != 0) usleep(1000);
  logAddon("listener stopped at exit");
}

// Environment teardown (a Worker that ends): the host unloads this file
// afterwards, so the listener must be over and its handle closed first. The
// host keeps its loop turning until done is called.
void StopListenerAtTeardown(void*, void (*done)(void*), void* doneArg) {
  if (g_nListenerObjects == 0) {
    done(doneArg);
    return;
  }
  g_pTeardownDone = done;
  g_pTeardownArg = doneArg;
  requestStop();
  logAddon("stopping the listener at teardown");
}

void installExitHook() {
  static bool st_bExitCallHooked = false;
  if (!st_bExitCallHooked) {
    // The caller first, so that its destruction runs after the handler.
    (void)ModuleCaller_Backend::getInstance();
    st_bExitCallHooked = on_exit(StopListenerAtExitCall, nullptr) == 0;
    if (!st_bExitCallHooked) logAddon("cannot watch exit calls");
  }
  static bool st_bTeardownHooked = false;
  if (!st_bTeardownHooked) {
    // The handle is leaked on purpose: the hook is wanted for the whole
    // life of the environment, and dropping it at process exit would reach
    // an environment that is already gone.
    (void)node::AddEnvironmentCleanupHook(v8::Isolate::GetCurrent(), StopListenerAtTeardown,
                                          nullptr)
        .release();
    st_bTeardownHooked = true;
  }
  static bool st_bInstalled = false;
  if (st_bInstalled) return;
  Nan::TryCatch tryCatch;
  v8::Local<v8::Context> context = Nan::GetCurrentContext();
  v8::Local<v8::Value> process;
  v8::Local<v8::Value> prepend;
  v8::Local<v8::Function> hook;
  if (!Nan::Get(context->Global(), Nan::New("process").ToLocalChecked()).ToLocal(&process) ||
      !process->IsObject() ||
      !Nan::Get(process.As<v8::Object>(), Nan::New("prependListener").ToLocalChecked())
           .ToLocal(&prepend) ||
      !prepend->IsFunction() ||
      !Nan::GetFunction(Nan::New<v8::FunctionTemplate>(StopListenerAtExit)).ToLocal(&hook)) {
    logAddon("cannot watch process exit");
    return;
  }
  v8::Local<v8::Value> argv[] = {Nan::New("exit").ToLocalChecked(), hook};
  if (Nan::Call(prepend.As<v8::Function>(), process.As<v8::Object>(), 2, argv).IsEmpty()) {
    logAddon("cannot watch process exit");
    return;
  }
  st_bInstalled = true;
}

// True once the process has begun to end: its loop turns no more, so a
// listener would never deliver and would hold the exit up. Node sets
// process._exiting before its 'exit' listeners run, on every path.
bool processIsExiting() {
  if (g_bExiting.load()) return true;
  Nan::TryCatch tryCatch;
  v8::Local<v8::Value> process;
  v8::Local<v8::Value> exiting;
  return Nan::Get(Nan::GetCurrentContext()->Global(), Nan::New("process").ToLocalChecked())
             .ToLocal(&process) &&
         process->IsObject() &&
         Nan::Get(process.As<v8::Object>(), Nan::New("_exiting").ToLocalChecked())
             .ToLocal(&exiting) &&
         exiting->IsTrue();
}

int32_t clampInterval(int32_t intervalMs) {
  const int32_t clamped = std::max<int32_t>(0, std::min(intervalMs, kMaxIntervalMs));
  if (clamped != intervalMs) {
    logAddon("interval %d ms out of range, using %d ms", intervalMs, clamped);
  }
  return clamped;
}

}  // namespace

void CallAsyncFunction(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  try {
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
  try {
    int32_t intervalMs = 0;
    if (!info[0]->Int32Value(Nan::GetCurrentContext()).To(&intervalMs)) {
      logAddon("interval conversion failed, not listening");
      return;
    }
    installExitHook();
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
    if (processIsExiting()) {
      logAddon("process is exiting, not listening");
      return;
    }

    // One listener at a time: a new start replaces the running one, so no
    // two ever poll and a stop has exactly one acknowledgement to wait for.
    if (g_nLiveListeners.load() != 0) {
      logAddon("stopping the running listener first");
      stopListenerAndWait();
    }
    g_eListenState.store(eListenRunning);
    auto* listener =
        new ContinuouslyResultListener(onComplete.release(), onResult.release(), intervalMs);
    g_nLiveListeners.fetch_add(1);
    Nan::AsyncQueueWorker(listener);
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
}

void StopListenToResult(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  try {
    stopListenerAndWait();
    ModuleCaller_Backend::getInstance().unloadDll();
    logAddon("addon stopped listen ");
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
  info.GetReturnValue().Set(Nan::New("true").ToLocalChecked());
}
