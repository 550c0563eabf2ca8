// The one owner of a listener's life: the listen state, the live run, the
// stops under way (with their rounds on threads of their own) and the
// completions they wait for, and what of ours is still on the host's loop.
// The exported functions, the listener and the hooks of the process's end
// call it; it reaches the host only through the HostPort it is given.
//
// Locks, for the whole module, and their one order:
//   1. ListenerLife's m_mutex (its condition variable m_wake), then
//   2. a run's Waiter (Waiter.h) or the listener token's lock
//      (OneListener.cc), each a leaf;
//   3. the backend caller's m_mutex, then its m_callsMutex (DllCaller.h);
// and these leaves, never held with another lock of ours: the listener's
// queue (PollLoop.h), the block pool (BlockPool.h), the last failed load (BackendReport.cc), the
// exit's meeting of host threads (binding/ProcessEnd.cc) and the listener threads' registry
// (ListenerThreads.h, the Node-API build). A log line may be written under any of
// them: the log takes no lock after its one set-up. No backend export and no call into JavaScript
// runs under 1 or 2.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HostPort.h"
#include "Waiter.h"

// One listener, from its start to its completion callback. The owner holds
// the one that polls; stops hold those whose completion they wait for.
struct ListenRun {
  // Its poll loop's pause and waits; stopped when it must finish.
  const std::shared_ptr<Waiter> m_pWaiter = std::make_shared<Waiter>();
};

class ListenerLife {
 public:
  enum class State {
    kIdle,        // no listener polls
    kRunning,     // the live listener keeps polling
    kStopping,    // the live listener must finish
    kHostEnding,  // the host runs its exit hooks: the live listener finishes, none starts
    kExitCall,    // a C-level exit() runs: the same, and JavaScript must not run on
  };

  // Made at first use and never destroyed: the exit handlers, and threads an
  // exit leaves behind, use it while the static destructors run.
  static ListenerLife& get();
  // A life of its own, for the unit tests; `host` outlives it.
  explicit ListenerLife(HostPort& host,
                        std::chrono::milliseconds blockingStopAtLeast = kBlockingStopAtLeast,
                        std::chrono::milliseconds exitWaitForEngineStop = kExitWaitForEngineStop);
  ~ListenerLife();
  // The backend work of a stop's round; by default the backend caller's
  // engine stop and close.
  void setRoundWork(std::function<void()> work) { m_roundWork = std::move(work); }

  State state() const { return m_eState.load(); }

  // --- The JavaScript thread -------------------------------------------

  // A run for a new listener, with room kept for it; nothing is registered.
  std::shared_ptr<ListenRun> newRun();
  // Its listener polls from now on: the live one, awaited by later stops.
  // During an exit its waiter is stopped at once.
  void beginRun(const std::shared_ptr<ListenRun>& run) noexcept;
  // Whether a listener is queued and its poll loop not over.
  bool hasLiveRun() const;
  // Requests a stop of the live listener and waits for it to end, without
  // the blocking stop's 30 ms. At once when none is live.
  void endRunning();
  // The same for a start that replaces the live listener: the process's
  // listener token, which the start has claimed, stays with this copy.
  void replaceRunning();
  // StopListenToResult(): requests a stop and waits, at least 30 ms, for the
  // live listener to end. At once when none is live.
  void stopAndWait();
  // StopListenToResult(onStopped): requests a stop; a round on a thread of
  // its own waits for the listener and for calls in the backend, then does
  // the round's work. onStopped runs once every round of the stop is over
  // and every listener it stopped has had its completion callback. A stop
  // asked for while one is open joins it.
  void stopWithCallback(std::function<void()> onStopped);
  // Blocks until the open stop has done its backend work; what follows is
  // no longer part of it (its callbacks still wait for their completions).
  void finishPendingStop();
  // A listener's completion callback has run, or was left out.
  void completed(const std::shared_ptr<ListenRun>& run);
  // The host's exit hooks ran, yet JavaScript runs again: the process went
  // on. Back to idle; true when it was so (the caller sets the hooks again).
  bool resumeAfterHostEnding();

  // Around a call of the backend: a call made while a stop is under way
  // reaches the backend before that stop's engine stop, as one made just
  // before a blocking stop does. Until the round begins its backend work the
  // call holds it back; once it has begun, the call waits for it, and one
  // more round closes the library the call opened again.
  class CallGate {
   public:
    explicit CallGate(ListenerLife& life = get());
    ~CallGate();
    // Whether a call on this thread holds a round back: a wait for that
    // round here would never end.
    static bool holdsARoundHere();
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

   private:
    enum class Kind { kNone, kHeld, kAfterRound };
    ListenerLife& m_life;
    Kind m_eKind = Kind::kNone;
  };

  // What of ours is on the host's loop (listener signals, stop rounds), and
  // an environment teardown that waits for it all: `done` is called at once
  // when nothing is, else once the last of it is gone.
  void onLoopAdded();
  void onLoopRemoved();
  void deferTeardown(std::function<void()> done);
  bool teardownPending() const;

  // --- The listener's pool thread --------------------------------------

  // The last act of the run's poll loop. The live run's end lets the
  // process's listener token go (OneListener.h), unless a start replaces it.
  void runEnded(ListenRun& run);
  static void enterListenerThread();
  static void leaveListenerThread();
  static bool onListenerThread();

  // --- Any thread ------------------------------------------------------

  // The live listener must finish (a Worker's teardown).
  void requestStop();

  // --- The process's end ------------------------------------------------

  // The host's own end has begun (its exit hooks): stops the live listener
  // and waits for it; nothing starts until resumeAfterHostEnding. False
  // when none was live.
  bool stopForHostEnding();
  // A C-level exit() has begun, on whatever thread: the state it left
  // (kHostEnding when the host's own end came first).
  State beginExitCall();
  // Stops the live listener and waits for it; nothing starts after this.
  // False when none was live.
  bool stopForExitCall();
  bool exitCallUnderWay() const { return state() == State::kExitCall; }
  // A JavaScript thread that finds an exit running on another thread waits
  // here for the process to end rather than run on beside the exit handlers,
  // which destroy the host's statics; it can then never reach its own
  // natural end and call exit() at once with the other.
  [[noreturn]] static void awaitTheExit();
  void parkIfExiting() const {
    if (exitCallUnderWay()) awaitTheExit();
  }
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

  static constexpr std::chrono::milliseconds kBlockingStopAtLeast{30};
  static constexpr std::chrono::milliseconds kExitWaitForEngineStop{500};

 private:
  enum class RoundPhase { kNone, kWaiting, kBackend, kOver };
  struct StopJob;
  struct StopRound;

  static bool exiting(State state) {
    return state == State::kHostEnding || state == State::kExitCall;
  }
  // Under m_mutex: requests the stop of the live listener; whether one is.
  bool askToStopLocked();
  // endRunning and replaceRunning: the stop, and the wait for its end.
  void awaitLiveEnd(bool replacing);
  // Under m_mutex: the state for an exit, and the live listener told.
  bool stopForExitLocked(std::unique_lock<std::mutex>& lock, State state);
  void queueRound(StopJob* job);
  void runRound(StopRound* round);
  void roundOver(StopRound* round);
  void reportFinishedStops();
  void finishTeardownIfIdle();

  HostPort& m_host;
  const std::chrono::milliseconds m_blockingStopAtLeast;
  const std::chrono::milliseconds m_exitWaitForEngineStop;
  std::function<void()> m_roundWork;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;

  // Written under m_mutex, read without it too.
  std::atomic<State> m_eState{State::kIdle};
  // Guarded by m_mutex.
  std::shared_ptr<ListenRun> m_pLive;            // queued, and its poll loop not over
  RoundPhase m_eRoundPhase = RoundPhase::kNone;  // of the newest round
  int m_nHeldCalls = 0;                          // calls the round waits for
  bool m_bRoundsAtExit = false;                  // rounds leave their work to the exit
  bool m_bReplacing = false;                     // a start waits for the live run to end
  std::thread::id m_roundBackendThread;          // the round inside its engine stop

  // The JavaScript thread's alone: the listeners whose completion callback
  // is still to come; the stops not yet reported, oldest first; the one that
  // calls and further stops join (the newest, until a start or a blocking
  // stop finishes it); what is on the loop, and the teardown waiting for it.
  std::vector<std::shared_ptr<ListenRun>> m_awaitingCompletion;
  std::deque<std::unique_ptr<StopJob>> m_stopJobs;
  StopJob* m_pOpenStop = nullptr;
  int m_nOnLoop = 0;
  std::function<void()> m_teardownDone;
};
