// Listener threads and their joins: a join returns only once the thread has
// ended, whichever of a join and the exit's joinAll gets to it first, and
// joinAll leaves the calling thread's own.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/ListenerThreads.h"
#include "core_support.h"

namespace {

using korvane_test::AwaitAsleepOn;
using korvane_test::Gate;
using korvane_test::ThisThreadId;

TEST(ListenerThreads, JoinReturnsOnceTheBodyHasRun) {
  ListenerThreads threads;
  std::atomic<bool> ran{false};
  const uint64_t id = threads.start([&] { ran = true; });
  ASSERT_NE(id, 0u);
  threads.join(id);
  EXPECT_TRUE(ran);
  threads.join(id);  // joined already: returns at once
}

// One of the two joins finds the other's under way: it must wait for that
// one, not return while the thread still runs.
struct SecondJoin {
  const char* name;
  bool firstIsJoinAll;
};

class ListenerThreadsSecondJoin : public ::testing::TestWithParam<SecondJoin> {};

// Whether thread `tid` is blocked in a futex wait: a join under way, for a
// thread that takes no lock while it joins.
bool InFutexWait(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && number == SYS_futex;
}

TEST_P(ListenerThreadsSecondJoin, WaitsForTheFirst) {
  ListenerThreads threads;
  Gate release;
  std::atomic<bool> ended{false};
  const uint64_t id = threads.start([&] {
    release.wait();
    ended = true;
  });
  ASSERT_NE(id, 0u);
  const bool firstIsJoinAll = GetParam().firstIsJoinAll;
  std::atomic<pid_t> firstTid{0};
  std::thread first([&] {
    firstTid = ThisThreadId();
    firstIsJoinAll ? threads.joinAll() : threads.join(id);
  });
  // The first has marked the thread as its own once it waits in the join.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (firstTid == 0 || !InFutexWait(firstTid)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::atomic<pid_t> secondTid{0};
  std::atomic<bool> secondSawEnd{false};
  std::thread second([&] {
    secondTid = ThisThreadId();
    firstIsJoinAll ? threads.join(id) : threads.joinAll();
    secondSawEnd = ended.load();
  });
  while (secondTid == 0) std::this_thread::yield();
  EXPECT_TRUE(AwaitAsleepOn(secondTid.load(), threads));
  release.open();
  first.join();
  second.join();
  EXPECT_TRUE(secondSawEnd);
}

INSTANTIATE_TEST_SUITE_P(Joins, ListenerThreadsSecondJoin,
                         ::testing::Values(SecondJoin{"JoinThenJoinAll", false},
                                           SecondJoin{"JoinAllThenJoin", true}),
                         [](const auto& info) { return info.param.name; });

TEST(ListenerThreads, JoinAllLeavesTheCallersOwnThread) {
  ListenerThreads threads;
  std::atomic<bool> returned{false};
  const uint64_t id = threads.start([&] {
    threads.joinAll();
    returned = true;
  });
  ASSERT_NE(id, 0u);
  threads.join(id);
  EXPECT_TRUE(returned);
}

}  // namespace
