// The listener life's state machine, with a host whose signals the test
// fires by hand, runs whose poll loops are stand-ins (core_support.h), a
// round work that records, and no waits of its own (0 ms for the blocking
// stop's least and for the exit's wait for an engine stop, unless a case
// says otherwise): the start, the replace, stops with and without a
// callback, a stop during a stop, the exit from each state, the exit's
// settling of rounds, the gate of calls made during a stop, and the
// teardown that waits for what is on the loop.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ListenerLife.h"
#include "core/OneListener.h"
#include "core_support.h"
#include "support.h"

namespace {

using korvane_test::AwaitAnyAsleepOn;
using korvane_test::AwaitAsleepOn;
using korvane_test::FakeHost;
using korvane_test::FakeRunThread;
using korvane_test::Gate;
using korvane_test::RunInChild;
using korvane_test::ThisThreadId;
using State = ListenerLife::State;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// A life with its host and a journal of what happened, in order.
struct Life {
  explicit Life(milliseconds blockingStopAtLeast = milliseconds(0),
                milliseconds exitWaitForEngineStop = milliseconds(0))
      : life(host, blockingStopAtLeast, exitWaitForEngineStop) {
    life.setRoundWork([this] {
      note("work");
      if (life.hasLiveRun()) note("work while a run is live");
      if (!life.onRoundThread()) note("work off the round's thread");
      if (m_pHoldWork != nullptr) {
        Gate* hold = std::exchange(m_pHoldWork, nullptr);
        m_inWork.open();
        hold->wait();
      }
    });
  }
  // Rounds run on threads of their own: none may outlive the life.
  ~Life() {
    for (size_t i = 0; i < host.signalCount(); ++i) {
      if (host.sends(i) == 0) (void)life.settleForExit();
      host.awaitSent(i);
    }
  }

  std::shared_ptr<ListenRun> start() {
    auto run = life.newRun();
    life.beginRun(run);
    return run;
  }
  std::function<void()> callback(const std::string& name) {
    return [this, name] { note(name); };
  }
  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_journal.push_back(what);
  }
  Lines journal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_journal;
  }
  // The next round's work waits for `hold`; inWork() once it does.
  void holdNextWork(Gate& hold) { m_pHoldWork = &hold; }
  void awaitInWork() { m_inWork.wait(); }

  FakeHost host;
  ListenerLife life;

 private:
  std::mutex m_mutex;
  Lines m_journal;
  Gate* m_pHoldWork = nullptr;
  Gate m_inWork;
};

// The process's listener token, as this process's descriptors show it.
bool HoldsListenerToken() {
  const std::string wanted = "/memfd:korvane-listener:" + std::to_string(getpid());
  bool found = false;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    char target[256] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind(wanted, 0) == 0) {
      found = true;
    }
  }
  if (dir != nullptr) closedir(dir);
  return found;
}

// --- Start, replace, stops without a callback --------------------------

TEST(ListenerLife, AStartedRunIsLiveAndPollsUntilItsStop) {
  Life l;
  EXPECT_EQ(l.life.state(), State::kIdle);
  const auto run = l.life.newRun();
  EXPECT_FALSE(l.life.hasLiveRun()) << "a new run is not registered yet";
  l.life.beginRun(run);
  EXPECT_EQ(l.life.state(), State::kRunning);
  EXPECT_TRUE(l.life.hasLiveRun());
  EXPECT_FALSE(run->m_pWaiter->stopped());

  FakeRunThread poll(l.life, run, true);
  l.life.requestStop();
  EXPECT_TRUE(run->m_pWaiter->stopped());
  EXPECT_EQ(l.life.state(), State::kStopping) << "stopped, its loop not over";
  poll.release();
  poll.join();
  EXPECT_EQ(l.life.state(), State::kIdle);
  EXPECT_FALSE(l.life.hasLiveRun());
}

TEST(ListenerLife, EndRunningWaitsForTheRunsEnd) {
  Life l;
  const auto run = l.start();
  FakeRunThread poll(l.life, run);
  l.life.endRunning();
  EXPECT_TRUE(run->m_pWaiter->stopped());
  EXPECT_FALSE(l.life.hasLiveRun());
  EXPECT_EQ(l.life.state(), State::kIdle);
}

TEST(ListenerLife, AReplaceStopsTheLiveRunAndKeepsTheProcesssToken) {
  Life l;
  ASSERT_EQ(OneListener::claim(), OneListener::Claim::kOurs);
  ASSERT_TRUE(HoldsListenerToken());
  const auto first = l.start();
  {
    FakeRunThread poll(l.life, first);
    l.life.replaceRunning();
    EXPECT_TRUE(first->m_pWaiter->stopped());
    EXPECT_FALSE(l.life.hasLiveRun());
    EXPECT_TRUE(HoldsListenerToken()) << "the start that replaces holds it";
  }
  const auto second = l.start();
  EXPECT_EQ(l.life.state(), State::kRunning);
  EXPECT_FALSE(second->m_pWaiter->stopped());
  FakeRunThread poll(l.life, second);
  l.life.endRunning();
  EXPECT_FALSE(HoldsListenerToken()) << "an ending run lets it go";
}

TEST(ListenerLife, StopAndWaitWaitsForTheRunAndAtLeastItsLeast) {
  Life l{milliseconds(50)};
  const auto run = l.start();
  FakeRunThread poll(l.life, run);
  const auto started = std::chrono::steady_clock::now();
  l.life.stopAndWait();
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(50));
  EXPECT_FALSE(l.life.hasLiveRun());
  EXPECT_EQ(l.life.state(), State::kIdle);
}

TEST(ListenerLife, StopsWithoutALiveRunReturnAtOnce) {
  Life l{std::chrono::seconds(60)};
  const auto started = std::chrono::steady_clock::now();
  l.life.stopAndWait();
  l.life.endRunning();
  l.life.replaceRunning();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(l.life.state(), State::kIdle);
}

// --- Stops with a callback ---------------------------------------------

// The callback waits for two things: the round's signal, fired on the
// JavaScript thread, and the stopped run's completion callback.
TEST(ListenerLife, AStopsCallbackRunsAfterItsRoundAndTheRunsCompletion) {
  for (const bool completedFirst : {false, true}) {
    SCOPED_TRACE(completedFirst ? "completion first" : "round's signal first");
    Life l;
    const auto run = l.start();
    FakeRunThread poll(l.life, run);
    l.life.stopWithCallback(l.callback("stopped"));
    EXPECT_TRUE(run->m_pWaiter->stopped());
    l.host.awaitSent(0);
    EXPECT_EQ(l.journal(), Lines{"work"}) << "the round's work follows the run's end";
    if (completedFirst) {
      l.life.completed(run);
    } else {
      l.host.fire(0);
    }
    EXPECT_EQ(l.journal(), Lines{"work"});
    if (completedFirst) {
      l.host.fire(0);
    } else {
      l.life.completed(run);
    }
    EXPECT_EQ(l.journal(), (Lines{"work", "stopped"}));
    EXPECT_EQ(l.host.signalCount(), 1u);
    EXPECT_TRUE(l.host.destroyed(0)) << "the round is freed once over";
  }
}

TEST(ListenerLife, AStopWithoutAnyRunCallsBackAfterItsRound) {
  Life l;
  l.life.stopWithCallback(l.callback("stopped"));
  l.host.awaitSent(0);
  EXPECT_EQ(l.journal(), Lines{"work"});
  l.host.fire(0);
  EXPECT_EQ(l.journal(), (Lines{"work", "stopped"}));
  EXPECT_EQ(l.life.state(), State::kIdle);
}

TEST(ListenerLife, WithoutASignalTheStopHappensBlockingOnTheCallersThread) {
  Life l;
  l.host.refuseSignals();
  const auto run = l.start();
  FakeRunThread poll(l.life, run);
  l.life.stopWithCallback(l.callback("stopped"));
  // The work ran here, not on a round's thread.
  EXPECT_EQ(l.journal(), (Lines{"work", "work off the round's thread"}));
  EXPECT_FALSE(l.life.hasLiveRun());
  l.life.completed(run);
  EXPECT_EQ(l.journal(), (Lines{"work", "work off the round's thread", "stopped"}));
}

TEST(ListenerLife, AStopDuringAStopJoinsItAndBothCallbacksRunOnceInOrder) {
  Life l;
  const auto run = l.start();
  FakeRunThread poll(l.life, run, true);
  l.life.stopWithCallback(l.callback("first"));
  l.life.stopWithCallback(l.callback("second"));
  poll.release();
  l.host.awaitSent(0);
  l.host.fire(0);
  l.life.completed(run);
  EXPECT_EQ(l.journal(), (Lines{"work", "first", "second"}));
  EXPECT_EQ(l.host.signalCount(), 1u) << "one round for both";

  // Once reported, the stop is closed: the next has a round of its own, and
  // one asked for from a callback does too.
  l.life.stopWithCallback([&l] {
    l.note("third");
    l.life.stopWithCallback(l.callback("fourth"));
  });
  l.host.awaitSent(1);
  l.host.fire(1);
  l.host.awaitSent(2);
  l.host.fire(2);
  EXPECT_EQ(l.journal(), (Lines{"work", "first", "second", "work", "third", "work", "fourth"}));
}

TEST(ListenerLife, FinishPendingStopWaitsForTheWorkAndCloses) {
  Life l{milliseconds(0), milliseconds(0)};
  Gate hold;
  l.holdNextWork(hold);
  l.life.stopWithCallback(l.callback("first"));
  l.awaitInWork();
  const pid_t self = ThisThreadId();
  std::thread releaser([&] {
    EXPECT_TRUE(AwaitAsleepOn(self, l.life));
    hold.open();
  });
  l.life.finishPendingStop();
  releaser.join();
  l.life.stopWithCallback(l.callback("second"));
  EXPECT_EQ(l.host.signalCount(), 2u) << "a finished stop is not joined";
  l.host.awaitSent(0);
  l.host.awaitSent(1);
  l.host.fire(0);
  l.host.fire(1);
  EXPECT_EQ(l.journal(), (Lines{"work", "work", "first", "second"}));
}

// --- Calls of the backend during a stop ---------------------------------

TEST(ListenerLife, ACallBeforeTheRoundsWorkHoldsItBack) {
  Life l;
  const auto run = l.start();
  FakeRunThread poll(l.life, run, true);
  l.life.stopWithCallback(l.callback("stopped"));
  {
    const ListenerLife::CallGate gate(l.life);
    poll.release();
    poll.join();
    // The round saw the run end, and sleeps again for the call.
    ASSERT_TRUE(AwaitAnyAsleepOn(l.life));
    EXPECT_EQ(l.journal(), Lines{});
  }
  l.host.awaitSent(0);
  l.host.fire(0);
  l.life.completed(run);
  EXPECT_EQ(l.journal(), (Lines{"work", "stopped"}));
  EXPECT_EQ(l.host.signalCount(), 1u);
}

TEST(ListenerLife, ACallDuringTheRoundsWorkWaitsForItAndOneMoreRoundFollows) {
  Life l;
  Gate hold;
  l.holdNextWork(hold);
  l.life.stopWithCallback(l.callback("stopped"));
  l.awaitInWork();
  std::atomic<pid_t> caller{0};
  std::atomic<bool> inCall{false};
  std::thread call([&] {
    caller = ThisThreadId();
    const ListenerLife::CallGate gate(l.life);
    inCall = true;
  });
  while (caller.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(AwaitAsleepOn(caller.load(), l.life));
  EXPECT_FALSE(inCall.load()) << "the call went in beside the round's work";
  hold.open();
  call.join();
  l.host.awaitSent(0);
  l.host.awaitSent(1);
  l.host.fire(0);
  EXPECT_EQ(l.journal(), (Lines{"work", "work"})) << "the second round is not over yet";
  l.host.fire(1);
  EXPECT_EQ(l.journal(), (Lines{"work", "work", "stopped"}));
}

TEST(ListenerLife, ACallWithoutAStopPassesFreely) {
  Life l;
  { const ListenerLife::CallGate gate(l.life); }
  EXPECT_EQ(l.host.signalCount(), 0u);
  l.life.stopWithCallback(l.callback("stopped"));
  l.host.awaitSent(0);
  l.host.fire(0);
  EXPECT_EQ(l.journal(), (Lines{"work", "stopped"}));
}

// --- The process's end --------------------------------------------------

enum class From { kIdle, kRunning, kStopping };
enum class Exit { kHostEnding, kExitCall };

struct ExitCase {
  const char* name;
  From from;
  Exit exit;
  State before;     // what beginExitCall says it left
  bool stoppedOne;  // what the stop for the exit says
  State after;
  bool resumes;  // resumeAfterHostEnding's answer
  State afterResume;
};

TEST(ListenerLifeDeathTest, AnExitFromEachStateStopsTheLiveRunAndStartsNone) {
  RunInChild([] {
    const ExitCase cases[] = {
        {"host ending, idle", From::kIdle, Exit::kHostEnding, State::kIdle, false,
         State::kHostEnding, true, State::kIdle},
        {"host ending, running", From::kRunning, Exit::kHostEnding, State::kRunning, true,
         State::kHostEnding, true, State::kIdle},
        {"host ending, stopping", From::kStopping, Exit::kHostEnding, State::kStopping, true,
         State::kHostEnding, true, State::kIdle},
        {"exit call, idle", From::kIdle, Exit::kExitCall, State::kIdle, false, State::kExitCall,
         false, State::kExitCall},
        {"exit call, running", From::kRunning, Exit::kExitCall, State::kRunning, true,
         State::kExitCall, false, State::kExitCall},
        {"exit call, stopping", From::kStopping, Exit::kExitCall, State::kStopping, true,
         State::kExitCall, false, State::kExitCall},
    };
    for (const ExitCase& c : cases) {
      SCOPED_TRACE(c.name);
      Life l;
      std::shared_ptr<ListenRun> run;
      std::unique_ptr<FakeRunThread> poll;
      if (c.from != From::kIdle) {
        run = l.start();
        poll = std::make_unique<FakeRunThread>(l.life, run, true);
      }
      if (c.from == From::kStopping) l.life.requestStop();
      EXPECT_EQ(l.life.state(), c.before);

      if (c.exit == Exit::kExitCall) {
        EXPECT_EQ(l.life.beginExitCall(), c.before);
        EXPECT_EQ(l.life.state(), State::kExitCall);
        // The live run polls on until the exit's own stop, which then says
        // so; only a stop asked for before has stopped it.
        if (run != nullptr) {
          EXPECT_EQ(run->m_pWaiter->stopped(), c.from == From::kStopping);
        }
      }
      // The stop for the exit waits, on the exiting thread, for the run.
      std::atomic<pid_t> exiting{0};
      bool stoppedOne = false;
      std::thread exit([&] {
        exiting = ThisThreadId();
        stoppedOne =
            c.exit == Exit::kHostEnding ? l.life.stopForHostEnding() : l.life.stopForExitCall();
      });
      while (exiting.load() == 0) std::this_thread::yield();
      if (poll != nullptr) {
        EXPECT_TRUE(AwaitAsleepOn(exiting.load(), l.life));
        poll->release();
      }
      exit.join();
      EXPECT_EQ(stoppedOne, c.stoppedOne);
      EXPECT_EQ(l.life.state(), c.after);
      EXPECT_FALSE(l.life.hasLiveRun());

      // A run begun during the exit is stopped at once.
      const auto late = l.start();
      EXPECT_TRUE(late->m_pWaiter->stopped());
      EXPECT_EQ(l.life.state(), c.after);
      FakeRunThread latePoll(l.life, late, true);

      EXPECT_EQ(l.life.resumeAfterHostEnding(), c.resumes);
      // With the late run live, the life resumes as stopping; its end then
      // leaves it idle.
      EXPECT_EQ(l.life.state(), c.resumes ? State::kStopping : c.after);
      latePoll.release();
      latePoll.join();
      EXPECT_EQ(l.life.state(), c.afterResume);
    }
  });
}

TEST(ListenerLifeDeathTest, AnExitCallAndTheHostsEndInEitherOrderStayAnExitCall) {
  RunInChild([] {
    {
      Life l;
      EXPECT_EQ(l.life.beginExitCall(), State::kIdle);
      EXPECT_FALSE(l.life.stopForHostEnding());
      EXPECT_EQ(l.life.state(), State::kExitCall);
      EXPECT_TRUE(l.life.exitCallUnderWay());
    }
    {
      Life l;
      EXPECT_FALSE(l.life.stopForHostEnding());
      EXPECT_EQ(l.life.beginExitCall(), State::kHostEnding);
      EXPECT_EQ(l.life.state(), State::kExitCall);
      EXPECT_FALSE(l.life.resumeAfterHostEnding());
    }
  });
}

TEST(ListenerLife, OnlyTheHostsEndResumes) {
  Life l;
  EXPECT_FALSE(l.life.resumeAfterHostEnding());
  EXPECT_EQ(l.life.state(), State::kIdle);
  const auto run = l.start();
  EXPECT_FALSE(l.life.resumeAfterHostEnding());
  EXPECT_EQ(l.life.state(), State::kRunning);
  FakeRunThread poll(l.life, run);
  l.life.endRunning();
}

TEST(ListenerLife, SettleForExitWithoutARoundIsAtOnce) {
  Life l{milliseconds(0), std::chrono::seconds(60)};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(l.life.settleForExit());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(ListenerLife, ARoundStillWaitingLeavesItsWorkToTheExit) {
  Life l;
  const auto run = l.start();
  FakeRunThread poll(l.life, run, true);
  l.life.stopWithCallback(l.callback("stopped"));
  EXPECT_TRUE(l.life.settleForExit());
  l.host.awaitSent(0);
  poll.release();
  poll.join();
  l.host.fire(0);
  l.life.completed(run);
  EXPECT_EQ(l.journal(), Lines{"stopped"}) << "no work after the exit settled";
}

TEST(ListenerLife, ARoundInItsWorkIsWaitedForABoundedTime) {
  Life l{milliseconds(0), milliseconds(0)};
  Gate hold;
  l.holdNextWork(hold);
  l.life.stopWithCallback(l.callback("stopped"));
  l.awaitInWork();
  EXPECT_FALSE(l.life.onRoundThread());
  EXPECT_FALSE(l.life.settleForExit()) << "the work is still under way";
  hold.open();
  l.host.awaitSent(0);
  EXPECT_TRUE(l.life.settleForExit());
  EXPECT_EQ(l.journal(), Lines{"work"}) << "the work ran on the round's thread";
  l.host.fire(0);
}

TEST(ListenerLife, SettleForExitEndsAsSoonAsTheRoundsWorkIsOver) {
  Life l{milliseconds(0), std::chrono::seconds(60)};
  Gate hold;
  l.holdNextWork(hold);
  l.life.stopWithCallback(l.callback("stopped"));
  l.awaitInWork();
  const pid_t self = ThisThreadId();
  std::thread releaser([&] {
    EXPECT_TRUE(AwaitAsleepOn(self, l.life));
    hold.open();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(l.life.settleForExit());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  releaser.join();
  l.host.awaitSent(0);
  l.host.fire(0);
}

// --- What is on the host's loop -----------------------------------------

TEST(ListenerLife, ATeardownWaitsForTheLastThingOnTheLoop) {
  Life l;
  int done = 0;
  l.life.deferTeardown([&done] { ++done; });
  EXPECT_EQ(done, 1) << "nothing on the loop";
  EXPECT_FALSE(l.life.teardownPending());

  l.life.onLoopAdded();
  l.life.onLoopAdded();
  l.life.deferTeardown([&done] { ++done; });
  EXPECT_TRUE(l.life.teardownPending());
  l.life.onLoopRemoved();
  EXPECT_EQ(done, 1);
  l.life.onLoopRemoved();
  EXPECT_EQ(done, 2);
  EXPECT_FALSE(l.life.teardownPending());
  l.life.onLoopAdded();
  l.life.onLoopRemoved();
  EXPECT_EQ(done, 2) << "called once";
}

TEST(ListenerLife, AStopsCallbackIsDroppedOnceATeardownWaits) {
  Life l;
  int done = 0;
  l.life.onLoopAdded();  // the round's signal, as the host counts it
  l.life.stopWithCallback(l.callback("stopped"));
  l.life.deferTeardown([&done] { ++done; });
  l.host.awaitSent(0);
  l.host.fire(0);
  EXPECT_EQ(l.journal(), Lines{"work"});
  EXPECT_EQ(done, 0);
  l.life.onLoopRemoved();
  EXPECT_EQ(done, 1);
}

}  // namespace
