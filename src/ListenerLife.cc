// The owner of a listener's life. Touched by the JavaScript thread, the
// listener's pool thread, the stop rounds' threads and the thread that runs
// the exit handlers; every wait is on its one condition variable.
#include "ListenerLife.h"

#include <unistd.h>

#include <algorithm>

#include "DllCaller.h"
#include "GUILog.h"

namespace {

// The blocking stop returns no sooner than this after it was called.
constexpr auto kBlockingStopAtLeast = std::chrono::milliseconds(30);
// How long an exit waits for a round inside its engine stop.
constexpr auto kExitWaitForEngineStop = std::chrono::milliseconds(500);

thread_local bool t_bListenerThread = false;

}  // namespace

// One stop made with a callback, and the stops that joined it.
struct ListenerLife::StopJob {
  explicit StopJob(v8::Local<v8::Function> onStopped) : m_resource("korvane:StopListenToResult") {
    m_callbacks.emplace_back(new Nan::Callback(onStopped));
  }
  bool done() const { return m_nRounds == 0 && m_awaited.empty(); }

  Nan::AsyncResource m_resource;
  std::vector<std::unique_ptr<Nan::Callback>> m_callbacks;
  std::vector<std::shared_ptr<ListenRun>> m_awaited;  // whose completion callbacks come first
  int m_nRounds = 0;                                  // queued and not over
};

// One round of a stop: its thread's way back to the JavaScript thread.
struct ListenerLife::StopRound {
  uv_async_t m_async;
  StopJob* m_pJob;
};

ListenerLife& ListenerLife::get() {
  static ListenerLife* const st_pLife = new ListenerLife;
  return *st_pLife;
}

std::shared_ptr<ListenRun> ListenerLife::newRun() {
  m_awaitingCompletion.reserve(m_awaitingCompletion.size() + 1);
  return std::make_shared<ListenRun>();
}

void ListenerLife::beginRun(const std::shared_ptr<ListenRun>& run) noexcept {
  m_awaitingCompletion.push_back(run);  // cannot throw: newRun kept room
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pLive = run;
  if (m_eState.load() != State::kExiting) m_eState.store(State::kRunning);
}

bool ListenerLife::hasLiveRun() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pLive != nullptr;
}

bool ListenerLife::askToStopLocked() {
  if (m_eState.load() == State::kExiting) return m_pLive != nullptr;
  m_eState.store(m_pLive != nullptr ? State::kStopping : State::kIdle);
  return m_pLive != nullptr;
}

void ListenerLife::requestStop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    (void)askToStopLocked();
  }
  m_wake.notify_all();
}

void ListenerLife::endRunning() {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!askToStopLocked()) return;
    m_wake.notify_all();
    m_wake.wait(lock, [this] { return m_pLive == nullptr; });
  }
  parkIfExiting();
}

void ListenerLife::stopAndWait() {
  const auto calledAt = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!askToStopLocked()) return;
    m_wake.notify_all();
    // Only an exit on another thread cuts the 30 ms short; then the park.
    m_wake.wait_until(lock, calledAt + kBlockingStopAtLeast, [this] { return exitUnderWay(); });
    m_wake.wait(lock, [this] { return m_pLive == nullptr; });
  }
  parkIfExiting();
}

bool ListenerLife::stopForExit() {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_eState.store(State::kExiting);
    if (m_pLive == nullptr) return false;
    m_wake.notify_all();
    m_wake.wait(lock, [this] { return m_pLive == nullptr; });
  }
  logAddon("listener stopped at exit");
  return true;
}

void ListenerLife::runEnded(ListenRun& run) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    run.m_bEnded = true;
    if (m_pLive.get() == &run) {
      m_pLive.reset();
      if (m_eState.load() != State::kExiting) m_eState.store(State::kIdle);
    }
  }
  m_wake.notify_all();
}

void ListenerLife::pause(int32_t ms) {
  if (ms <= 0) return;
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running(); });
}

void ListenerLife::wake() {
  { std::lock_guard<std::mutex> lock(m_mutex); }
  m_wake.notify_all();
}

void ListenerLife::enterListenerThread() { t_bListenerThread = true; }
void ListenerLife::leaveListenerThread() { t_bListenerThread = false; }
bool ListenerLife::onListenerThread() { return t_bListenerThread; }

void ListenerLife::beginExit() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bExiting.store(true);
  }
  // The blocking stop's 30 ms end early; the listener runs on until
  // stopForExit.
  m_wake.notify_all();
}

void ListenerLife::awaitTheExit() {
  for (;;) ::pause();
}

// --- Stops with a callback ----------------------------------------------

void ListenerLife::stopWithCallback(v8::Local<v8::Function> onStopped) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    (void)askToStopLocked();
  }
  m_wake.notify_all();
  if (m_pOpenStop != nullptr) {
    m_pOpenStop->m_callbacks.emplace_back(new Nan::Callback(onStopped));
    return;
  }
  auto job = std::make_unique<StopJob>(onStopped);
  job->m_awaited = m_awaitingCompletion;
  StopJob* open = job.get();
  m_stopJobs.push_back(std::move(job));
  m_pOpenStop = open;
  queueRound(open);
}

void ListenerLife::queueRound(StopJob* job) {
  auto round = std::make_unique<StopRound>();
  round->m_pJob = job;
  if (uv_async_init(Nan::GetCurrentEventLoop(), &round->m_async, onRoundOver) != 0) {
    // No way back from another thread: the stop happens here, blocking.
    endRunning();
    ModuleCaller_Backend::getInstance().unloadDll();
    logAddon("addon stopped listen ");
    reportFinishedStops();
    return;
  }
  round->m_async.data = round.get();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eRoundPhase = RoundPhase::kWaiting;
  }
  ++job->m_nRounds;
  onLoopAdded();
  StopRound* queued = round.release();
  try {
    // Not a thread of the host's pool: the listener holds one already, and
    // a round waits behind a blocked poll as long as that poll lasts.
    std::thread(&ListenerLife::runRound, this, queued).detach();
  } catch (...) {
    // No thread to be had: the round runs here, and reports as usual.
    runRound(queued);
  }
}

// The round's own thread.
void ListenerLife::runRound(StopRound* round) {
  try {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock,
                [this] { return m_bRoundsAtExit || (m_pLive == nullptr && m_nHeldCalls == 0); });
    if (!m_bRoundsAtExit) {
      m_eRoundPhase = RoundPhase::kBackend;
      m_roundBackendThread = std::this_thread::get_id();
      lock.unlock();
      try {
        ModuleCaller_Backend::getInstance().unloadDll();
        logAddon("addon stopped listen ");
      } catch (...) {
        // A log line without memory: the stop is done all the same.
      }
      lock.lock();
      m_roundBackendThread = std::thread::id();
    }
    m_eRoundPhase = RoundPhase::kOver;
  } catch (...) {
    // Nothing leaves the round's thread.
  }
  m_wake.notify_all();
  // The JavaScript thread may free the round as soon as this is sent.
  uv_async_send(&round->m_async);
}

// The JavaScript thread, once a round is over.
void ListenerLife::onRoundOver(uv_async_t* handle) {
  ListenerLife& life = get();
  life.parkIfExiting();
  try {
    auto* round = static_cast<StopRound*>(handle->data);
    --round->m_pJob->m_nRounds;
    uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* closed) {
      delete static_cast<StopRound*>(closed->data);
      get().onLoopRemoved();
    });
    life.reportFinishedStops();
  } catch (...) {
    // Nothing leaves a host callback.
  }
}

// The JavaScript thread: runs the callbacks of the stops that are done, in
// the order they were asked for. A callback may ask for another stop.
void ListenerLife::reportFinishedStops() {
  while (!m_stopJobs.empty() && m_stopJobs.front()->done()) {
    const std::unique_ptr<StopJob> job = std::move(m_stopJobs.front());
    m_stopJobs.pop_front();
    if (job.get() == m_pOpenStop) m_pOpenStop = nullptr;
    if (teardownPending()) continue;
    Nan::HandleScope scope;
    for (const auto& callback : job->m_callbacks) callback->Call(0, nullptr, &job->m_resource);
  }
}

void ListenerLife::completed(const std::shared_ptr<ListenRun>& run) {
  auto forget = [&run](std::vector<std::shared_ptr<ListenRun>>& list) {
    list.erase(std::remove(list.begin(), list.end(), run), list.end());
  };
  forget(m_awaitingCompletion);
  for (const auto& job : m_stopJobs) forget(job->m_awaited);
  reportFinishedStops();
}

void ListenerLife::finishPendingStop() {
  if (m_pOpenStop == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return m_eRoundPhase == RoundPhase::kOver; });
  }
  // Let go by an exit on another thread: JavaScript must not run on beside it.
  parkIfExiting();
  m_pOpenStop = nullptr;
}

ListenerLife::CallGate::CallGate() {
  ListenerLife& life = get();
  if (life.m_pOpenStop == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(life.m_mutex);
    if (life.m_eRoundPhase == RoundPhase::kWaiting) {
      ++life.m_nHeldCalls;
      m_eKind = Kind::kHeld;
      return;
    }
    life.m_wake.wait(lock, [&life] { return life.m_eRoundPhase == RoundPhase::kOver; });
  }
  life.parkIfExiting();
  m_eKind = Kind::kAfterRound;
}

ListenerLife::CallGate::~CallGate() {
  ListenerLife& life = get();
  try {
    if (m_eKind == Kind::kHeld) {
      {
        std::lock_guard<std::mutex> lock(life.m_mutex);
        --life.m_nHeldCalls;
      }
      life.m_wake.notify_all();
    } else if (m_eKind == Kind::kAfterRound && life.m_pOpenStop != nullptr) {
      life.queueRound(life.m_pOpenStop);
    }
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
}

void ListenerLife::awaitRounds() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wake.wait(lock, [this] {
    return m_eRoundPhase == RoundPhase::kNone || m_eRoundPhase == RoundPhase::kOver;
  });
}

bool ListenerLife::settleForExit() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_bRoundsAtExit = true;
  m_wake.notify_all();
  return m_wake.wait_for(lock, kExitWaitForEngineStop,
                         [this] { return m_eRoundPhase != RoundPhase::kBackend; });
}

bool ListenerLife::onRoundThread() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_roundBackendThread == std::this_thread::get_id();
}

// --- What is on the host's loop -----------------------------------------

void ListenerLife::onLoopAdded() { ++m_nOnLoop; }

void ListenerLife::onLoopRemoved() {
  --m_nOnLoop;
  finishTeardownIfIdle();
}

void ListenerLife::deferTeardown(void (*done)(void*), void* arg) {
  m_pTeardownDone = done;
  m_pTeardownArg = arg;
  finishTeardownIfIdle();
}

bool ListenerLife::teardownPending() const { return m_pTeardownDone != nullptr; }

void ListenerLife::finishTeardownIfIdle() {
  if (m_nOnLoop != 0 || m_pTeardownDone == nullptr) return;
  auto done = m_pTeardownDone;
  m_pTeardownDone = nullptr;
  done(m_pTeardownArg);
}
