// The bound on results not done with: full at either limit, a full bound
// that polls again only at the low-water marks (with results held by
// pending promises counted apart), and the held-back notice, here after an
// injected 0 or 1 ms instead of seconds.
//
// A wait that ends in the notice writes a log line, so those cases run in a
// forked child (support.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/ResultBound.h"
#include "core_support.h"
#include "support.h"

namespace {

using korvane_test::AwaitAsleepOn;
using korvane_test::RunInChild;
using korvane_test::ThisThreadId;

constexpr int64_t kMaxResults = ResultBound::kMaxResults;
constexpr size_t kMiB = 1048576;
constexpr size_t kMaxBytes = static_cast<size_t>(ResultBound::kMaxBytes);

struct Bound {
  explicit Bound(std::chrono::milliseconds notice = ResultBound::kHeldBackNotice)
      : bound(waiter, notice) {}
  void send(int64_t count, size_t size) {
    for (int64_t i = 0; i < count; ++i) bound.sent(size);
  }
  void take(int64_t count, size_t size) {
    for (int64_t i = 0; i < count; ++i) bound.taken(size);
  }
  const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  ResultBound bound;
};

struct FullCase {
  const char* name;
  std::vector<std::pair<int64_t, size_t>> sent;  // how many, of what size
  int64_t taken;                                 // of the first size
  bool full;
};

TEST(ResultBound, IsFullWhenOneMoreResultCouldPassEitherLimit) {
  const FullCase cases[] = {
      {"1023 results", {{1023, 0}}, 0, false},
      {"1024 results", {{1024, 0}}, 0, true},
      {"1024 results, one taken", {{1024, 0}}, 1, false},
      {"room for one largest result", {{1, kMaxBytes - kResultCapacity}}, 0, false},
      {"one byte less than that room", {{1, kMaxBytes - kResultCapacity}, {1, 1}}, 0, true},
      {"32 MiB in 32 results", {{32, kMiB}}, 0, true},
      {"32 MiB in 32 results, one taken", {{32, kMiB}}, 1, false},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bound b;
    for (const auto& [count, size] : c.sent) b.send(count, size);
    b.take(c.taken, c.sent.front().second);
    EXPECT_EQ(b.bound.isFull(), c.full);
  }
}

// With a result held by a pending promise and a notice of 0 ms, a wait for
// room returns at once: nothing when the bound would poll, else the notice.
std::optional<HeldBack> Probe(ResultBound& bound) { return bound.waitForRoom(true); }

struct MarkCase {
  const char* name;
  int64_t count;  // results sent, one of them then held
  size_t size;
  int64_t stillWaitingAfter;  // taken; one more lets it poll
};

TEST(ResultBoundDeathTest, AFullBoundPollsAgainAtTheLowWaterMarksLessWhatPromisesHold) {
  RunInChild([] {
    const MarkCase cases[] = {
        // 1024 counted, 1 held: 513 are still queued after 510 taken.
        {"the count's mark", kMaxResults, 1, kMaxResults - 1 - ResultBound::kLowWaterResults - 1},
        // 32 MiB counted, 1 MiB held: 17 MiB still queued after 14 taken.
        {"the bytes' mark", 32, kMiB, 14},
    };
    for (const MarkCase& c : cases) {
      SCOPED_TRACE(c.name);
      Bound b(std::chrono::milliseconds(0));
      b.send(c.count, c.size);
      b.bound.held(c.size);
      ASSERT_TRUE(b.bound.isFull());
      b.take(c.stillWaitingAfter, c.size);
      EXPECT_FALSE(b.bound.isFull()) << "above the mark, yet not full";
      const auto what = Probe(b.bound);
      ASSERT_TRUE(what.has_value()) << "polls again above the mark";
      EXPECT_EQ(what->m_nCounted, c.count - c.stillWaitingAfter);
      EXPECT_EQ(what->m_nHeld, 1);
      b.take(1, c.size);
      EXPECT_FALSE(Probe(b.bound).has_value()) << "still waits at the mark";
    }
  });
}

TEST(ResultBoundDeathTest, PendingPromisesTakeTheirPlacesUntilTheySettle) {
  RunInChild([] {
    Bound b(std::chrono::milliseconds(0));
    b.send(kMaxResults, 1);
    // Fewer than the mark are queued, but the held ones still count.
    for (int i = 0; i < 600; ++i) b.bound.held(1);
    EXPECT_TRUE(b.bound.isFull());
    const auto what = Probe(b.bound);
    ASSERT_TRUE(what.has_value());
    EXPECT_EQ(what->m_nCounted, kMaxResults);
    EXPECT_EQ(what->m_nHeld, 600);
    b.bound.settled(1);
    EXPECT_FALSE(b.bound.isFull());
    EXPECT_FALSE(Probe(b.bound).has_value());
  });
}

// A thread in waitForRoom, and what its wait gave. A wait that never ends
// is a failure, after which a stop lets the thread go.
class WaitingThread {
 public:
  WaitingThread(Bound& b, bool notice) : m_bound(b) {
    m_thread = std::thread([this, notice] {
      m_tid = ThisThreadId();
      const auto what = m_bound.bound.waitForRoom(notice);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_what = what;
      m_bReturned = true;
      m_cv.notify_all();
    });
    while (m_tid.load() == 0) std::this_thread::yield();
  }
  ~WaitingThread() {
    m_bound.waiter->stop();
    m_thread.join();
  }

  // Asleep in its wait, so not returned.
  bool stillWaiting() { return AwaitAsleepOn(m_tid.load(), *m_bound.waiter) && !returned(); }
  bool returned() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bReturned;
  }
  // What the wait gave once it ended; a failure when it does not end.
  std::optional<HeldBack> result() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_bReturned; })) {
      ADD_FAILURE() << "the wait for room did not end";
    }
    return m_what;
  }

 private:
  Bound& m_bound;
  std::atomic<pid_t> m_tid{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bReturned = false;
  std::optional<HeldBack> m_what;
  std::thread m_thread;
};

TEST(ResultBound, AWaitForRoomEndsWhenTakenResultsReachTheMark) {
  Bound b;
  b.send(kMaxResults, 1);
  WaitingThread waiting(b, false);
  ASSERT_TRUE(waiting.stillWaiting());
  b.take(kMaxResults - ResultBound::kLowWaterResults - 1, 1);
  EXPECT_TRUE(waiting.stillWaiting()) << "woken above the mark";
  b.take(1, 1);
  EXPECT_FALSE(waiting.result().has_value());
  EXPECT_FALSE(b.waiter->stopped());
}

TEST(ResultBound, AWaitForRoomEndsWhenAPromiseSettlesAndMakesRoom) {
  Bound b;
  b.send(kMaxResults, 1);
  for (int i = 0; i < 600; ++i) b.bound.held(1);
  WaitingThread waiting(b, false);
  ASSERT_TRUE(waiting.stillWaiting());
  b.bound.settled(1);
  EXPECT_FALSE(waiting.result().has_value());
}

TEST(ResultBoundDeathTest, TheHeldBackNoticeGivesTheCountsOnceTheNoticeTimeIsPast) {
  RunInChild([] {
    for (const int ms : {0, 1}) {
      SCOPED_TRACE(ms);
      Bound b{std::chrono::milliseconds(ms)};
      b.send(kMaxResults, 1);
      for (int i = 0; i < 3; ++i) b.bound.held(1);
      const auto what = b.bound.waitForRoom(true);
      ASSERT_TRUE(what.has_value());
      EXPECT_EQ(what->m_nCounted, kMaxResults);
      EXPECT_EQ(what->m_nHeld, 3);
      EXPECT_GE(what->m_nWaitedMs, ms);
      // Without the notice asked for, the same wait goes on.
      WaitingThread waiting(b, false);
      EXPECT_TRUE(waiting.stillWaiting());
    }
  });
}

TEST(ResultBoundDeathTest, WithoutHeldResultsTheWaitGoesOnUntilAPromiseHoldsOne) {
  RunInChild([] {
    Bound b{std::chrono::milliseconds(0)};
    b.send(kMaxResults, 1);
    WaitingThread waiting(b, true);
    ASSERT_TRUE(waiting.stillWaiting()) << "a notice with nothing held";
    b.bound.held(1);
    const auto what = waiting.result();
    ASSERT_TRUE(what.has_value());
    EXPECT_EQ(what->m_nCounted, kMaxResults);
    EXPECT_EQ(what->m_nHeld, 1);
  });
}

TEST(ResultBound, AStopEndsTheWaitForRoomWithNothing) {
  for (const bool notice : {false, true}) {
    SCOPED_TRACE(notice);
    Bound b{std::chrono::milliseconds(0)};
    b.send(kMaxResults, 1);
    WaitingThread waiting(b, notice);
    ASSERT_TRUE(waiting.stillWaiting());
    b.waiter->stop();
    EXPECT_FALSE(waiting.result().has_value());
  }
}

}  // namespace
