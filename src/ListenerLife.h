// The one owner of a listener's life: the listen state, the live listener,
// the stops under way (with their rounds on threads of their own) and the
// completions they wait for, an exit under way, and what of ours is still on
// the host's loop. The listener, the exported functions and the hooks of the
// process's end call it; it calls nothing of theirs back.
//
// Lock order, for the whole module: the backend caller's m_mutex, then its
// m_callsMutex; a log line may be written under either (the log takes no
// lock of its own after its one set-up). The owner's lock is a leaf, and so
// are the listener's queue (ResultListener), the last failed load
// (BackendReport) and the exit's meeting (HostTasks): never held with
// another lock of ours, nor during a backend export, a log line or a call
// into JavaScript.
#pragma once

#include <nan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One listener, from its start to its completion callback. The owner holds
// the one that polls; stops hold those whose completion they wait for.
struct ListenRun {
  bool m_bEnded = false;  // its poll loop is over; under the owner's lock
};

class ListenerLife {
 public:
  enum class State {
    kIdle,      // no listener polls
    kRunning,   // the live listener keeps polling
    kStopping,  // the live listener must finish
    kExiting,   // the process ends: the live listener finishes, none starts
  };

  // Made at first use and never destroyed: the exit handlers, and threads an
  // exit leaves behind, use it while the static destructors run.
  static ListenerLife& get();

  // --- The JavaScript thread -------------------------------------------

  // A run for a new listener, with room kept for it; nothing is registered.
  std::shared_ptr<ListenRun> newRun();
  // Its listener polls from now on: the live one, awaited by later stops.
  void beginRun(const std::shared_ptr<ListenRun>& run) noexcept;
  // Whether a listener is queued and its poll loop not over.
  bool hasLiveRun() const;
  // Requests a stop of the live listener and waits for it to end, without
  // the blocking stop's 30 ms. At once when none is live.
  void endRunning();
  // StopListenToResult(): requests a stop and waits, at least 30 ms, for the
  // live listener to end. At once when none is live.
  void stopAndWait();
  // StopListenToResult(onStopped): requests a stop; a round on a thread of
  // its own waits for the listener and for calls in the backend, then stops
  // the engine and closes the library. onStopped runs once every round of
  // the stop is over and every listener it stopped has had its completion
  // callback. A stop asked for while one is open joins it.
  void stopWithCallback(v8::Local<v8::Function> onStopped);
  // Blocks until the open stop has done its backend work; what follows is
  // no longer part of it (its callbacks still wait for their completions).
  void finishPendingStop();
  // A listener's completion callback has run, or was left out.
  void completed(const std::shared_ptr<ListenRun>& run);

  // Around a call of the backend: a call made while a stop is under way
  // reaches the backend before that stop's engine stop, as one made just
  // before a blocking stop does. Until the round begins its backend work the
  // call holds it back; once it has begun, the call waits for it, and one
  // more round closes the library the call opened again.
  class CallGate {
   public:
    CallGate();
    ~CallGate();
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

   private:
    enum class Kind { kNone, kHeld, kAfterRound };
    Kind m_eKind = Kind::kNone;
  };

  // What of ours is on the host's loop (listener objects, stop rounds), and
  // an environment teardown that waits for it all: `done` is called at once
  // when nothing is, else once the last of it is gone.
  void onLoopAdded();
  void onLoopRemoved();
  void deferTeardown(void (*done)(void*), void* arg);
  bool teardownPending() const;

  // --- The listener's pool thread --------------------------------------

  bool running() const { return m_eState.load() == State::kRunning; }
  // Waits up to `ms`, or until the listener must finish.
  void pause(int32_t ms);
  // Waits until `ready()` or until the listener must finish. `ready` runs
  // under the owner's lock and reads only atomics; wake() makes it look again.
  template <typename Ready>
  void waitUntil(Ready ready) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this, &ready] { return !running() || ready(); });
  }
  // The same until `deadline` at most: false when that came first.
  template <typename Ready>
  bool waitUntil(Ready ready, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wake.wait_until(lock, deadline, [this, &ready] { return !running() || ready(); });
  }
  // The last act of the run's poll loop.
  void runEnded(ListenRun& run);
  static void enterListenerThread();
  static void leaveListenerThread();
  static bool onListenerThread();

  // --- Any thread ------------------------------------------------------

  // A listener waiting for room looks at the bound again.
  void wake();
  // The live listener must finish (a Worker's teardown).
  void requestStop();

  // --- The process's end ------------------------------------------------

  // Set by the first exit handler of a C-level exit(), on whatever thread.
  void beginExit();
  bool exitUnderWay() const { return m_bExiting.load(); }
  // A JavaScript thread that finds an exit running on another thread waits
  // here for the process to end rather than run on beside the exit handlers,
  // which destroy the host's statics; it can then never reach its own
  // natural end and call exit() at once with the other.
  [[noreturn]] static void awaitTheExit();
  void parkIfExiting() const {
    if (exitUnderWay()) awaitTheExit();
  }
  // Stops the live listener and waits for it; nothing starts after this.
  // False when none was live.
  bool stopForExit();
  // Node's own end: waits for the round of a stop under way to finish its
  // work, as Node's join of its pool did for a round on a thread of it.
  void awaitRounds();
  // After this returns true no backend work of a stop's round runs. A round
  // that has not begun its engine stop never does (the exit closes the
  // library, as for any exit); one that has is waited for a bounded time: it
  // may be the very thing the exit cannot end (an engine stop that joins the
  // thread calling exit()). False when it is still in the backend after that.
  bool settleForExit();
  // Whether this thread is a round's, inside its engine stop.
  bool onRoundThread();

 private:
  enum class RoundPhase { kNone, kWaiting, kBackend, kOver };
  struct StopJob;
  struct StopRound;

  ListenerLife() = default;
  // Under m_mutex: requests the stop of the live listener; whether one is.
  bool askToStopLocked();
  void queueRound(StopJob* job);
  void runRound(StopRound* round);
  static void onRoundOver(uv_async_t* handle);
  void reportFinishedStops();
  void finishTeardownIfIdle();

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;

  // Guarded by m_mutex; the state is also read without it, by the poll loop.
  std::atomic<State> m_eState{State::kIdle};
  std::atomic<bool> m_bExiting{false};
  std::shared_ptr<ListenRun> m_pLive;            // queued, and its poll loop not over
  RoundPhase m_eRoundPhase = RoundPhase::kNone;  // of the newest round
  int m_nHeldCalls = 0;                          // calls the round waits for
  bool m_bRoundsAtExit = false;                  // rounds leave their work to the exit
  std::thread::id m_roundBackendThread;          // the round inside its engine stop

  // The JavaScript thread's alone: the listeners whose completion callback
  // is still to come; the stops not yet reported, oldest first; the one that
  // calls and further stops join (the newest, until a start or a blocking
  // stop finishes it); what is on the loop, and the teardown waiting for it.
  std::vector<std::shared_ptr<ListenRun>> m_awaitingCompletion;
  std::deque<std::unique_ptr<StopJob>> m_stopJobs;
  StopJob* m_pOpenStop = nullptr;
  int m_nOnLoop = 0;
  void (*m_pTeardownDone)(void*) = nullptr;
  void* m_pTeardownArg = nullptr;
};
