// The stop made with a callback. Its jobs are the JavaScript thread's; its
// rounds run on pool threads; the phase of the newest round is shared with
// those and with the thread that runs the exit handlers.
#include "AsyncStop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DllCaller.h"
#include "GUILog.h"
#include "ListenState.h"

namespace AsyncStop {
namespace {

constexpr auto kExitWaitForEngineStop = std::chrono::milliseconds(500);

enum class StopPhase { kNone, kWaiting, kBackend, kOver };

// Shared by the JavaScript thread, the rounds and exit-time code. A leaf
// lock. Never destroyed: exit handlers use it, and a round may still be
// leaving it while static destructors run.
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

struct StopRound {
  uv_work_t m_request;
  StopJob* m_pJob;
};

// Worker thread: one stop of the engine and close of the library.
void runStopRound(uv_work_t*) {
  try {
    std::unique_lock<std::mutex> lock(g_stop.m_mutex);
    g_stop.m_wake.wait(lock, [] {
      return g_stop.m_bAtExit || (!ListenState::listening() && g_stop.m_nCalls == 0);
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
    if (ListenState::teardownPending()) continue;
    Nan::HandleScope scope;
    for (const auto& callback : job->m_callbacks) callback->Call(0, nullptr, &job->m_resource);
  }
}

// JavaScript thread.
void stopRoundDone(uv_work_t* request, int) {
  ListenState::parkIfExiting();
  try {
    std::unique_ptr<StopRound> round(static_cast<StopRound*>(request->data));
    --round->m_pJob->m_nRounds;
    round.reset();
    reportFinishedStops();
    ListenState::onLoopRemoved();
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
  ListenState::onLoopAdded();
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
  for (const auto& job : g_stopJobs) {
    auto& list = job->m_listeners;
    list.erase(std::remove(list.begin(), list.end(), listener), list.end());
  }
  reportFinishedStops();
}

}  // namespace

void watchListeners() { ListenState::observe(listenerEnded, listenerCompleted); }

void stop(v8::Local<v8::Function> onStopped) {
  ListenState::askToStop();
  if (g_pOpenStop != nullptr) {
    g_pOpenStop->m_callbacks.emplace_back(new Nan::Callback(onStopped));
    return;
  }
  auto job = std::make_unique<StopJob>(onStopped);
  job->m_listeners = ListenState::awaitingCompletion();
  StopJob* open = job.get();
  g_stopJobs.push_back(std::move(job));
  g_pOpenStop = open;
  queueStopRound(open);
}

void finishPending() {
  if (g_pOpenStop == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(g_stop.m_mutex);
    g_stop.m_wake.wait(lock, [] { return g_stop.m_ePhase == StopPhase::kOver; });
  }
  // Let go by an exit on another thread: JavaScript must not run on beside it.
  ListenState::parkIfExiting();
  g_pOpenStop = nullptr;
}

CallDuringStop::CallDuringStop() {
  if (g_pOpenStop == nullptr) return;
  std::unique_lock<std::mutex> lock(g_stop.m_mutex);
  if (g_stop.m_ePhase == StopPhase::kWaiting) {
    ++g_stop.m_nCalls;
    m_eKind = Kind::kHeld;
    return;
  }
  g_stop.m_wake.wait(lock, [] { return g_stop.m_ePhase == StopPhase::kOver; });
  lock.unlock();
  ListenState::parkIfExiting();
  m_eKind = Kind::kAfterRound;
}

CallDuringStop::~CallDuringStop() {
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

bool settleForExit() {
  std::unique_lock<std::mutex> lock(g_stop.m_mutex);
  g_stop.m_bAtExit = true;
  g_stop.m_wake.notify_all();
  return g_stop.m_wake.wait_for(lock, kExitWaitForEngineStop,
                                [] { return g_stop.m_ePhase != StopPhase::kBackend; });
}

bool onRoundThread() {
  std::lock_guard<std::mutex> lock(g_stop.m_mutex);
  return g_stop.m_backendThread == std::this_thread::get_id();
}

}  // namespace AsyncStop
