// The owner of a listener's life. Touched by the JavaScript thread, the
// listener's pool thread, the stop rounds' threads and the thread that runs
// the exit handlers; every wait of its own is on its one condition variable.
#include "ListenerLife.h"

#include <unistd.h>

#include <algorithm>

#include "DllCaller.h"
#include "GUILog.h"
#include "OneListener.h"

namespace {

thread_local bool t_bListenerThread = false;
// Calls on this thread that hold a stop's round back.
thread_local int t_nHeldCalls = 0;

void stopEngineAndClose() {
  ModuleCaller_Backend::getInstance().unloadDll();
  logAddon("addon stopped listen ");
}

}  // namespace

// One stop made with a callback, and the stops that joined it.
struct ListenerLife::StopJob {
  bool done() const { return m_nRounds == 0 && m_awaited.empty(); }

  std::vector<std::function<void()>> m_callbacks;
  std::vector<std::shared_ptr<ListenRun>> m_awaited;  // whose completion callbacks come first
  int m_nRounds = 0;                                  // queued and not over
};

// One round of a stop: its thread's way back to the JavaScript thread.
struct ListenerLife::StopRound {
  std::unique_ptr<Signal> m_pSignal;
  StopJob* m_pJob = nullptr;
};

ListenerLife::ListenerLife(HostPort& host, std::chrono::milliseconds blockingStopAtLeast,
                           std::chrono::milliseconds exitWaitForEngineStop)
    : m_host(host),
      m_blockingStopAtLeast(blockingStopAtLeast),
      m_exitWaitForEngineStop(exitWaitForEngineStop),
      m_roundWork(stopEngineAndClose) {}

// Here, where the stops' types are complete.
ListenerLife::~ListenerLife() = default;

std::shared_ptr<ListenRun> ListenerLife::newRun() {
  m_awaitingCompletion.reserve(m_awaitingCompletion.size() + 1);
  return std::make_shared<ListenRun>();
}

void ListenerLife::beginRun(const std::shared_ptr<ListenRun>& run) noexcept {
  m_awaitingCompletion.push_back(run);  // cannot throw: newRun kept room
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pLive = run;
  if (exiting(m_eState.load())) {
    run->m_pWaiter->stop();
  } else {
    m_eState.store(State::kRunning);
  }
}

bool ListenerLife::hasLiveRun() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pLive != nullptr;
}

bool ListenerLife::askToStopLocked() {
  if (m_pLive != nullptr) m_pLive->m_pWaiter->stop();
  if (!exiting(m_eState.load())) {
    m_eState.store(m_pLive != nullptr ? State::kStopping : State::kIdle);
  }
  return m_pLive != nullptr;
}

void ListenerLife::requestStop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  (void)askToStopLocked();
}

void ListenerLife::endRunning() { awaitLiveEnd(false); }

void ListenerLife::replaceRunning() { awaitLiveEnd(true); }

void ListenerLife::awaitLiveEnd(bool replacing) {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!askToStopLocked()) return;
    m_bReplacing = replacing;
    m_wake.wait(lock, [this] { return m_pLive == nullptr; });
    m_bReplacing = false;
  }
  parkIfExiting();
}

void ListenerLife::stopAndWait() {
  const auto calledAt = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!askToStopLocked()) return;
    // Only an exit on another thread cuts the 30 ms short; then the park.
    m_wake.wait_until(lock, calledAt + m_blockingStopAtLeast,
                      [this] { return exitCallUnderWay(); });
    m_wake.wait(lock, [this] { return m_pLive == nullptr; });
  }
  parkIfExiting();
}

bool ListenerLife::stopForExitLocked(std::unique_lock<std::mutex>& lock, State state) {
  m_eState.store(state);
  if (m_pLive == nullptr) return false;
  m_pLive->m_pWaiter->stop();
  m_wake.wait(lock, [this] { return m_pLive == nullptr; });
  return true;
}

bool ListenerLife::stopForHostEnding() {
  bool stopped = false;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A C-level exit that is under way stays what it is.
    stopped = stopForExitLocked(
        lock, m_eState.load() == State::kExitCall ? State::kExitCall : State::kHostEnding);
  }
  if (stopped) logAddon("listener stopped at exit");
  return stopped;
}

ListenerLife::State ListenerLife::beginExitCall() {
  State before;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    before = m_eState.exchange(State::kExitCall);
  }
  // The blocking stop's 30 ms end early; the live listener runs on until
  // stopForExitCall.
  m_wake.notify_all();
  return before;
}

bool ListenerLife::stopForExitCall() {
  bool stopped = false;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    stopped = stopForExitLocked(lock, State::kExitCall);
  }
  if (stopped) logAddon("listener stopped at exit");
  return stopped;
}

bool ListenerLife::resumeAfterHostEnding() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_eState.load() != State::kHostEnding) return false;
  m_eState.store(m_pLive != nullptr ? State::kStopping : State::kIdle);
  return true;
}

void ListenerLife::runEnded(ListenRun& run) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pLive.get() == &run) {
      m_pLive.reset();
      if (!exiting(m_eState.load())) m_eState.store(State::kIdle);
      // Before anyone waiting for this end can start again.
      if (!m_bReplacing) OneListener::release();
    }
  }
  m_wake.notify_all();
}

void ListenerLife::enterListenerThread() { t_bListenerThread = true; }
void ListenerLife::leaveListenerThread() { t_bListenerThread = false; }
bool ListenerLife::onListenerThread() { return t_bListenerThread; }

void ListenerLife::awaitTheExit() {
  for (;;) ::pause();
}

// --- Stops with a callback ----------------------------------------------

void ListenerLife::stopWithCallback(std::function<void()> onStopped) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    (void)askToStopLocked();
  }
  if (m_pOpenStop != nullptr) {
    m_pOpenStop->m_callbacks.push_back(std::move(onStopped));
    return;
  }
  auto job = std::make_unique<StopJob>();
  job->m_callbacks.push_back(std::move(onStopped));
  job->m_awaited = m_awaitingCompletion;
  StopJob* open = job.get();
  m_stopJobs.push_back(std::move(job));
  m_pOpenStop = open;
  queueRound(open);
}

void ListenerLife::queueRound(StopJob* job) {
  auto round = std::make_unique<StopRound>();
  round->m_pJob = job;
  StopRound* raw = round.get();
  round->m_pSignal = m_host.newSignal([this, raw] { roundOver(raw); });
  if (round->m_pSignal == nullptr) {
    // No way back from another thread: the stop happens here, blocking.
    endRunning();
    m_roundWork();
    reportFinishedStops();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eRoundPhase = RoundPhase::kWaiting;
  }
  ++job->m_nRounds;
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
  std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
  try {
    lock.lock();
    m_wake.wait(lock,
                [this] { return m_bRoundsAtExit || (m_pLive == nullptr && m_nHeldCalls == 0); });
    if (!m_bRoundsAtExit) {
      m_eRoundPhase = RoundPhase::kBackend;
      m_roundBackendThread = std::this_thread::get_id();
      lock.unlock();
      try {
        m_roundWork();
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
  try {
    if (!lock.owns_lock()) lock.lock();
  } catch (...) {
    // The signal goes all the same.
  }
  m_wake.notify_all();
  // Sent under the lock, which roundOver takes before it frees the round:
  // this thread's last look at the round, and at the owner, comes before
  // that.
  round->m_pSignal->send();
  if (lock.owns_lock()) lock.unlock();
}

// The JavaScript thread, once a round is over.
void ListenerLife::roundOver(StopRound* round) {
  parkIfExiting();
  { const std::lock_guard<std::mutex> lock(m_mutex); }
  const std::unique_ptr<StopRound> over(round);
  --over->m_pJob->m_nRounds;
  reportFinishedStops();
}

// The JavaScript thread: runs the callbacks of the stops that are done, in
// the order they were asked for. A callback may ask for another stop.
void ListenerLife::reportFinishedStops() {
  while (!m_stopJobs.empty() && m_stopJobs.front()->done()) {
    const std::unique_ptr<StopJob> job = std::move(m_stopJobs.front());
    m_stopJobs.pop_front();
    if (job.get() == m_pOpenStop) m_pOpenStop = nullptr;
    if (teardownPending()) continue;
    for (const auto& callback : job->m_callbacks) callback();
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

ListenerLife::CallGate::CallGate(ListenerLife& life) : m_life(life) {
  if (life.m_pOpenStop == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(life.m_mutex);
    if (life.m_eRoundPhase == RoundPhase::kWaiting) {
      ++life.m_nHeldCalls;
      ++t_nHeldCalls;
      m_eKind = Kind::kHeld;
      return;
    }
    life.m_wake.wait(lock, [&life] { return life.m_eRoundPhase == RoundPhase::kOver; });
  }
  life.parkIfExiting();
  m_eKind = Kind::kAfterRound;
}

ListenerLife::CallGate::~CallGate() {
  try {
    if (m_eKind == Kind::kHeld) {
      --t_nHeldCalls;
      {
        std::lock_guard<std::mutex> lock(m_life.m_mutex);
        --m_life.m_nHeldCalls;
      }
      m_life.m_wake.notify_all();
    } else if (m_eKind == Kind::kAfterRound && m_life.m_pOpenStop != nullptr) {
      m_life.queueRound(m_life.m_pOpenStop);
    }
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
}

bool ListenerLife::CallGate::holdsARoundHere() { return t_nHeldCalls > 0; }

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
  return m_wake.wait_for(lock, m_exitWaitForEngineStop,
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

void ListenerLife::deferTeardown(std::function<void()> done) {
  m_teardownDone = std::move(done);
  finishTeardownIfIdle();
}

bool ListenerLife::teardownPending() const { return m_teardownDone != nullptr; }

void ListenerLife::finishTeardownIfIdle() {
  if (m_nOnLoop != 0 || m_teardownDone == nullptr) return;
  const std::function<void()> done = std::move(m_teardownDone);
  m_teardownDone = nullptr;
  done();
}
