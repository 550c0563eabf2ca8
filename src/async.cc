// The exported functions and the polling result listener.
#include "async.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "DllCaller.h"
#include "GUILog.h"
#include "HostTasks.h"
#include "UTF8String.h"

std::atomic<EListenState> g_eListenState{eListenIdle};

namespace {

constexpr int kResultCapacity = 1048576;
// The longest pause whose microseconds fit 32 bits.
constexpr int32_t kMaxIntervalMs = 4294967;
// What a negative interval becomes: polling without a pause would take a
// whole core, which nobody asks for with a negative number.
constexpr int32_t kNegativeIntervalMs = 1;

// Results sent to the JavaScript thread and not taken by it yet. The
// listener polls only while one more result cannot pass either bound, and
// once it waits, polls again when JavaScript has taken them down to half.
constexpr int64_t kMaxPendingResults = 1024;
constexpr int64_t kMaxPendingBytes = 32 * 1048576;
constexpr int64_t kLowWaterResults = kMaxPendingResults / 2;
constexpr int64_t kLowWaterBytes = kMaxPendingBytes / 2;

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

// Around each exported function: an exit that began on another thread
// while it ran (a backend's own thread, say) must not see JavaScript run on
// beside it, whatever wait of ours let this thread go. The exiting thread
// itself never comes back here.
class InExportedFunction {
 public:
  InExportedFunction() = default;
  ~InExportedFunction() {
    if (g_bExiting.load()) awaitTheExit();
  }
  InExportedFunction(const InExportedFunction&) = delete;
  InExportedFunction& operator=(const InExportedFunction&) = delete;
};

// Listener objects not yet deleted, stop rounds not yet completed, and the
// host's continuation of an environment teardown that waits for them all.
// JavaScript thread only.
int g_nListenerObjects = 0;
int g_nStopRounds = 0;
void (*g_pTeardownDone)(void*) = nullptr;
void* g_pTeardownArg = nullptr;

// JavaScript thread: lets a waiting teardown go on once nothing of ours is
// left on the host's loop.
void finishTeardownIfIdle() {
  if (g_nListenerObjects != 0 || g_nStopRounds != 0 || g_pTeardownDone == nullptr) return;
  auto done = g_pTeardownDone;
  g_pTeardownDone = nullptr;
  done(g_pTeardownArg);
}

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
  // Let go by an exit on another thread: nothing more of ours may run.
  if (g_bExiting.load()) awaitTheExit();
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

// The stop made with a callback (defined below the listener).
void listenerEnded();
void listenerCompleted(const void* listener);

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
    --g_nListenerObjects;
    finishTeardownIfIdle();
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
        if (isFull()) {
          // The results stay in the backend, in their order, until there
          // is room for them.
          waitForRoom();
          continue;
        }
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
    listenerEnded();
  }

  // JavaScript thread: one result to the result callback.
  void HandleProgressCallback(const char* data, size_t size) override {
    if (g_bExiting.load()) awaitTheExit();
    const Taken taken(*this, size);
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
    const Completed completed(this);
    if (callback == nullptr || callback->IsEmpty() || g_pTeardownDone != nullptr) return;
    Nan::HandleScope scope;
    callback->Call(0, nullptr, async_resource);
  }

 private:
  // A result counts against the bound until its callback has returned and
  // its block is about to be freed, on every path out of the delivery.
  class Taken {
   public:
    Taken(ContinuouslyResultListener& owner, size_t size) : m_owner(owner), m_nSize(size) {}
    ~Taken() { m_owner.resultTaken(m_nSize); }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

   private:
    ContinuouslyResultListener& m_owner;
    size_t m_nSize;
  };

  // A stop waiting for this listener's completion callback learns that it
  // has run (or was left out), whatever way the callback ends.
  class Completed {
   public:
    explicit Completed(const void* listener) : m_pListener(listener) {}
    ~Completed() { listenerCompleted(m_pListener); }
    Completed(const Completed&) = delete;
    Completed& operator=(const Completed&) = delete;

   private:
    const void* m_pListener;
  };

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
    // Counted once queued: the JavaScript thread may take it before this,
    // so a count can dip below zero for a moment.
    m_nPendingBytes.fetch_add(sendLength);
    m_nPendingResults.fetch_add(1);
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

  // Whether one more result could pass a bound.
  bool isFull() const {
    return m_nPendingResults.load() >= kMaxPendingResults ||
           m_nPendingBytes.load() > kMaxPendingBytes - kResultCapacity;
  }

  bool atLowWater() const {
    return m_nPendingResults.load() <= kLowWaterResults && m_nPendingBytes.load() <= kLowWaterBytes;
  }

  // Worker thread: waits as the pause does, so that whatever cuts a pause
  // short (a stop, an exit, a Worker's teardown) cuts this wait short too.
  void waitForRoom() {
    std::unique_lock<std::mutex> lock(g_pauseMutex);
    m_bWaitingForRoom.store(true);
    g_pauseWake.wait(lock,
                     [this] { return g_eListenState.load() != eListenRunning || atLowWater(); });
    m_bWaitingForRoom.store(false);
  }

  // JavaScript thread. The flag is set before the waiting listener looks
  // at the counts, so either it sees this decrement or it is woken.
  void resultTaken(size_t size) noexcept {
    m_nPendingBytes.fetch_sub(static_cast<int64_t>(size));
    m_nPendingResults.fetch_sub(1);
    if (!atLowWater() || !m_bWaitingForRoom.exchange(false)) return;
    try {
      { std::lock_guard<std::mutex> lock(g_pauseMutex); }
      g_pauseWake.notify_all();
    } catch (...) {
      // A lock that fails leaves the listener to its next wake-up.
    }
  }

  std::unique_ptr<Nan::Callback> m_pProgressCallback;
  int32_t m_nIntervalMs;
  std::atomic<int64_t> m_nPendingResults{0};
  std::atomic<int64_t> m_nPendingBytes{0};
  std::atomic<bool> m_bWaitingForRoom{false};
};

// A stop that does not block the JavaScript thread. StopListenToResult
// with a callback requests the stop and queues a round on the worker pool:
// the round waits for the listener's acknowledgement and for calls of the
// JavaScript thread to leave the backend, then stops the engine and closes
// the library. The callbacks run on the JavaScript thread once every round
// of their stop has completed and every listener it stopped has had its
// completion callback.
enum class StopPhase { kNone, kWaiting, kBackend, kOver };

// Shared by the JavaScript thread, the rounds and exit-time code. Its lock
// is never held together with another of ours, nor during a backend export
// or a log line. Never destroyed: exit handlers use it, and a round may
// still be leaving it while static destructors run.
struct StopState {
  std::mutex m_mutex;
  std::condition_variable m_wake;
  StopPhase m_ePhase = StopPhase::kNone;  // of the newest round
  int m_nCalls = 0;                       // calls in the backend the round waits for
  bool m_bAtExit = false;                 // rounds leave their backend work to the exit
  std::thread::id m_backendThread;        // the thread in a round's backend work
};
StopState& g_stop = *new StopState;

// One stop made with a callback, and the stops that joined it.
struct StopJob {
  explicit StopJob(v8::Local<v8::Function> onStopped) : m_resource("korvane:StopListenToResult") {
    m_callbacks.emplace_back(new Nan::Callback(onStopped));
  }
  bool done() const { return m_nRounds == 0 && m_listeners.empty(); }

  Nan::AsyncResource m_resource;
  std::vector<std::unique_ptr<Nan::Callback>> m_callbacks;
  std::vector<const void*> m_listeners;  // whose completion callbacks come first
  int m_nRounds = 0;                     // queued and not completed
};

// JavaScript thread only: the stops not yet reported, oldest first, and the
// one that calls and further stops join (the newest, until a start or a
// blocking stop finishes it). Never destroyed: the handles they hold belong
// to an isolate that is gone when static destructors run.
std::deque<std::unique_ptr<StopJob>>& g_stopJobs = *new std::deque<std::unique_ptr<StopJob>>;
StopJob* g_pOpenStop = nullptr;
// Listeners whose completion callback has not run yet. Never destroyed
// either: an exit on another thread runs the static destructors while the
// JavaScript thread may still be in a completion.
std::vector<const void*>& g_listenersToComplete = *new std::vector<const void*>;

struct StopRound {
  uv_work_t m_request;
  StopJob* m_pJob;
};

// Worker thread: one stop of the engine and close of the library.
void runStopRound(uv_work_t*) {
  try {
    std::unique_lock<std::mutex> lock(g_stop.m_mutex);
    g_stop.m_wake.wait(lock, [] {
      return g_stop.m_bAtExit || (g_nLiveListeners.load() == 0 && g_stop.m_nCalls == 0);
    });
    if (!g_stop.m_bAtExit) {
      g_stop.m_ePhase = StopPhase::kBackend;
      g_stop.m_backendThread = std::this_thread::get_id();
      lock.unlock();
      try {
        ModuleCaller_Backend::getInstance().unloadDll();
        logAddon("addon stopped listen ");
      } catch (...) {
        // A log line without memory: the stop is done all the same.
      }
      lock.lock();
      g_stop.m_backendThread = std::thread::id();
    }
    g_stop.m_ePhase = StopPhase::kOver;
    lock.unlock();
    g_stop.m_wake.notify_all();
  } catch (...) {
    // Nothing leaves a pool thread.
  }
}

// JavaScript thread: runs the callbacks of the stops that are done, in the
// order they were asked for. A callback may ask for another stop.
void reportFinishedStops() {
  while (!g_stopJobs.empty() && g_stopJobs.front()->done()) {
    const std::unique_ptr<StopJob> job = std::move(g_stopJobs.front());
    g_stopJobs.pop_front();
    if (job.get() == g_pOpenStop) g_pOpenStop = nullptr;
    if (g_pTeardownDone != nullptr) continue;
    Nan::HandleScope scope;
    for (const auto& callback : job->m_callbacks) callback->Call(0, nullptr, &job->m_resource);
  }
}

// JavaScript thread.
void stopRoundDone(uv_work_t* request, int) {
  if (g_bExiting.load()) awaitTheExit();
  try {
    std::unique_ptr<StopRound> round(static_cast<StopRound*>(request->data));
    --round->m_pJob->m_nRounds;
    round.reset();
    --g_nStopRounds;
    reportFinishedStops();
    finishTeardownIfIdle();
  } catch (...) {
    // Nothing leaves a host callback.
  }
}

// JavaScript thread.
void queueStopRound(StopJob* job) {
  auto round = std::make_unique<StopRound>();
  round->m_pJob = job;
  round->m_request.data = round.get();
  {
    std::lock_guard<std::mutex> lock(g_stop.m_mutex);
    g_stop.m_ePhase = StopPhase::kWaiting;
  }
  ++job->m_nRounds;
  ++g_nStopRounds;
  uv_work_t* request = &round.release()->m_request;
  if (uv_queue_work(Nan::GetCurrentEventLoop(), request, runStopRound, stopRoundDone) != 0) {
    // Refused only for a missing work function; the stop still happens.
    runStopRound(request);
    stopRoundDone(request, 0);
  }
}

// Worker thread: a round waiting for the listener's acknowledgement.
void listenerEnded() {
  try {
    { std::lock_guard<std::mutex> lock(g_stop.m_mutex); }
    g_stop.m_wake.notify_all();
  } catch (...) {
    // Nothing leaves a pool thread.
  }
}

// JavaScript thread, when a listener's completion callback has run.
void listenerCompleted(const void* listener) {
  try {
    const auto forget = [listener](std::vector<const void*>& list) {
      list.erase(std::remove(list.begin(), list.end(), listener), list.end());
    };
    forget(g_listenersToComplete);
    for (const auto& job : g_stopJobs) forget(job->m_listeners);
    reportFinishedStops();
  } catch (...) {
    // Nothing leaves a host callback.
  }
}

// JavaScript thread: StopListenToResult(onStopped).
void stopWithoutWaiting(v8::Local<v8::Function> onStopped) {
  const bool listening = g_nLiveListeners.load() != 0;
  requestStop();
  if (!listening) g_eListenState.store(eListenIdle);
  if (g_pOpenStop != nullptr) {
    g_pOpenStop->m_callbacks.emplace_back(new Nan::Callback(onStopped));
    return;
  }
  auto job = std::make_unique<StopJob>(onStopped);
  job->m_listeners = g_listenersToComplete;
  StopJob* open = job.get();
  g_stopJobs.push_back(std::move(job));
  g_pOpenStop = open;
  queueStopRound(open);
}

// JavaScript thread: blocks until the open stop has done its backend work;
// what follows is no longer part of it. Its callbacks still run later, once
// the completion callbacks they wait for have run.
void finishPendingStop() {
  if (g_pOpenStop == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(g_stop.m_mutex);
    g_stop.m_wake.wait(lock, [] { return g_stop.m_ePhase == StopPhase::kOver; });
  }
  // Let go by an exit on another thread: JavaScript must not run on beside it.
  if (g_bExiting.load()) awaitTheExit();
  g_pOpenStop = nullptr;
}

// JavaScript thread: a call made while a stop is under way reaches the
// backend before that stop's engine stop, as one made just before a
// blocking stop does. Until the round begins its backend work the call
// holds it back; once it has begun, the call waits for it, opens the library
// again, and one more round stops the engine and closes it after the call.
class CallDuringStop {
 public:
  CallDuringStop() {
    if (g_pOpenStop == nullptr) return;
    std::unique_lock<std::mutex> lock(g_stop.m_mutex);
    if (g_stop.m_ePhase == StopPhase::kWaiting) {
      ++g_stop.m_nCalls;
      m_eKind = Kind::kHeld;
      return;
    }
    g_stop.m_wake.wait(lock, [] { return g_stop.m_ePhase == StopPhase::kOver; });
    lock.unlock();
    if (g_bExiting.load()) awaitTheExit();
    m_eKind = Kind::kAfterRound;
  }
  ~CallDuringStop() {
    try {
      if (m_eKind == Kind::kHeld) {
        {
          std::lock_guard<std::mutex> lock(g_stop.m_mutex);
          --g_stop.m_nCalls;
        }
        g_stop.m_wake.notify_all();
      } else if (m_eKind == Kind::kAfterRound && g_pOpenStop != nullptr) {
        queueStopRound(g_pOpenStop);
      }
    } catch (...) {
      // Nothing crosses into JavaScript.
    }
  }
  CallDuringStop(const CallDuringStop&) = delete;
  CallDuringStop& operator=(const CallDuringStop&) = delete;

 private:
  enum class Kind { kNone, kHeld, kAfterRound };
  Kind m_eKind = Kind::kNone;
};

// How long an exit waits for a round's engine stop. A round may be the very
// thing the exit cannot end (an engine stop that joins the thread calling
// exit()), and the host's pool shutdown would then wait for it for ever.
constexpr auto kExitWaitForEngineStop = std::chrono::milliseconds(500);

// Exit handlers, any thread: after this returns true no backend work of a
// pending stop runs. A round that has not begun its engine stop never does
// (the exit closes the library, as for any exit); one that has is waited
// for, a bounded time. False when it is still in the backend after that.
bool waitForPendingStop() {
  std::unique_lock<std::mutex> lock(g_stop.m_mutex);
  g_stop.m_bAtExit = true;
  g_stop.m_wake.notify_all();
  return g_stop.m_wake.wait_for(lock, kExitWaitForEngineStop,
                                [] { return g_stop.m_ePhase != StopPhase::kBackend; });
}

// Whether this thread is a stop round's, inside its engine stop.
bool inStopRound() {
  std::lock_guard<std::mutex> lock(g_stop.m_mutex);
  return g_stop.m_backendThread == std::this_thread::get_id();
}

// Any exit path: ends a running listener and waits for it. False when none
// ran.
bool stopListenerForExit() {
  if (g_nLiveListeners.load() == 0) return false;
  requestStop();
  while (g_nLiveListeners.load() != 0) usleep(1000);
  logAddon("listener stopped at exit");
  return true;
}

// Ends the process here, after the close the exit handlers would have done:
// for an exit whose pool shutdown would join the very thread that exits, or
// a thread that cannot end during the exit.
[[noreturn]] void closeAndEndNow(int status) {
  ModuleCaller_Backend::getInstance().unloadAtExit();
  _exit(status);
}

// Node's own end of the environment (process.exit(), an uncaught exception
// or rejection, the natural end), which it runs before it joins its worker
// pool and disposes of its platform, whatever the application did to its
// 'exit' listeners. The library stays open: the backend caller closes it at
// exit.
void StopListenerAtHostExit(void*) {
  hostIsEnding();
  stopListenerForExit();
}

// Among the exit handlers of every C-level exit(): a backend's own thread, an
// export or another add-on on the JavaScript thread, a poll on the listener's
// thread, a round's engine stop, and Node's own last step. Registered after
// the backend caller was made, so it runs before the caller closes the
// library, and before the host's pool shutdown, which a polling listener or
// a busy round would hang.
void StopListenerAtExitCall(int status, void*) {
  g_bExiting.store(true);
  if (t_bListenerThread) {
    logAddon("exit(%d) called inside a poll, ending the process here", status);
    waitForPendingStop();
    closeAndEndNow(status);
  }
  if (inStopRound()) {
    logAddon("exit(%d) called inside the engine stop, ending the process here", status);
    closeAndEndNow(status);
  }
  stopListenerForExit();
  // An exit that is not Node's own: its platform's worker threads would run
  // on while the exit handlers destroy the host's statics.
  settleHostTasks();
  // The caller is destroyed after this handler: a stop's round must not be
  // in the backend then.
  if (!waitForPendingStop()) {
    logAddon("exit(%d) while the engine stop does not end, ending the process here", status);
    closeAndEndNow(status);
  }
}

// Environment teardown (a Worker that ends): the host unloads this file
// afterwards, so the listener must be over and its handle closed first. The
// host keeps its loop turning until done is called.
void StopListenerAtTeardown(void*, void (*done)(void*), void* doneArg) {
  if (g_nListenerObjects == 0 && g_nStopRounds == 0) {
    done(doneArg);
    return;
  }
  g_pTeardownDone = done;
  g_pTeardownArg = doneArg;
  requestStop();
  logAddon("stopping the listener at teardown");
}

void installExitHook() {
  static bool st_bInstalled = false;
  if (st_bInstalled) return;
  st_bInstalled = true;
  // The caller first, so that its destruction runs after the handler.
  (void)ModuleCaller_Backend::getInstance();
  if (on_exit(StopListenerAtExitCall, nullptr) != 0) logAddon("cannot watch exit calls");
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  rememberHostPlatform(isolate);
  // The handle is leaked on purpose: the hook is wanted for the whole life
  // of the environment, and dropping it at process exit would reach an
  // environment that is already gone.
  (void)node::AddEnvironmentCleanupHook(isolate, StopListenerAtTeardown, nullptr).release();
  node::Environment* env = node::GetCurrentEnvironment(isolate->GetCurrentContext());
  if (env != nullptr) {
    node::AtExit(env, StopListenerAtHostExit, nullptr);
  } else {
    logAddon("cannot watch process exit");
  }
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
    const CallDuringStop gate;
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
    finishPendingStop();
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
    g_listenersToComplete.reserve(g_listenersToComplete.size() + 1);
    g_eListenState.store(eListenRunning);
    auto* listener =
        new ContinuouslyResultListener(onComplete.release(), onResult.release(), intervalMs);
    g_listenersToComplete.push_back(listener);
    g_nLiveListeners.fetch_add(1);
    Nan::AsyncQueueWorker(listener);
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
}

void StopListenToResult(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  const InExportedFunction inside;
  try {
    if (info[0]->IsFunction()) {
      stopWithoutWaiting(info[0].As<v8::Function>());
    } else {
      finishPendingStop();
      stopListenerAndWait();
      ModuleCaller_Backend::getInstance().unloadDll();
      logAddon("addon stopped listen ");
    }
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
  info.GetReturnValue().Set(Nan::New("true").ToLocalChecked());
}
