// The block pool, made with a small cap of its own: the cap on blocks free
// and in use, the free blocks kept for reuse (and unmapped for a block of
// another size), and the wait for room, which a block given back ends at
// once and which otherwise lasts to its deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/BlockPool.h"
#include "core/Waiter.h"
#include "core_support.h"

namespace {

using korvane_test::AwaitAsleepOn;
using korvane_test::ThisThreadId;
using Clock = Waiter::Clock;

constexpr size_t kKiB = 1024;

// Gives back at its end whatever a test still holds.
struct Taken {
  explicit Taken(BlockPool& pool) : m_pool(pool) {}
  ~Taken() {
    for (const auto& [block, blockClass] : m_blocks) m_pool.give(block, blockClass);
  }
  char* take(int blockClass, bool* fresh = nullptr) {
    char* block = m_pool.take(blockClass, fresh);
    if (block != nullptr) m_blocks.emplace_back(block, blockClass);
    return block;
  }
  void give(char* block) {
    const auto at = std::find_if(m_blocks.begin(), m_blocks.end(),
                                 [block](const auto& held) { return held.first == block; });
    ASSERT_NE(at, m_blocks.end());
    m_pool.give(at->first, at->second);
    m_blocks.erase(at);
  }
  void giveAll() {
    while (!m_blocks.empty()) give(m_blocks.back().first);
  }

  BlockPool& m_pool;
  std::vector<std::pair<char*, int>> m_blocks;
};

TEST(BlockPool, ClassesRunFrom32KiBToTheLargestResult) {
  EXPECT_EQ(blockBytes(0), 32 * kKiB);
  EXPECT_EQ(blockBytes(kPollBlockClass), static_cast<size_t>(kResultCapacity));
  EXPECT_EQ(blockClassFor(1), 0);
  EXPECT_EQ(blockClassFor(32 * kKiB), 0);
  EXPECT_EQ(blockClassFor(32 * kKiB + 1), 1);
  EXPECT_EQ(blockClassFor(kResultCapacity), kPollBlockClass);
}

// Each step takes a block of a class; null is expected once the blocks in
// use would pass the cap.
struct CapCase {
  const char* name;
  size_t capBytes;
  std::vector<std::pair<int, bool>> steps;  // class, whether a block comes
};

TEST(BlockPool, TakeGivesNullPastTheCap) {
  const CapCase cases[] = {
      {"four of the smallest fill 128 KiB",
       128 * kKiB,
       {{0, true}, {0, true}, {0, true}, {0, true}, {0, false}}},
      {"one 128 KiB block fills it", 128 * kKiB, {{2, true}, {0, false}}},
      {"a 64 KiB block, then only 32 KiB more",
       96 * kKiB,
       {{1, true}, {1, false}, {0, true}, {0, false}}},
      {"a class larger than the cap never comes", 512 * kKiB, {{5, false}, {4, true}}},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPool pool(c.capBytes);
    Taken taken(pool);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto [blockClass, comes] = c.steps[i];
      EXPECT_EQ(pool.hasRoom(blockClass), comes) << "step " << i;
      EXPECT_EQ(taken.take(blockClass) != nullptr, comes) << "step " << i;
    }
  }
}

TEST(BlockPool, AGivenBackBlockIsReusedAndOnlyAFreshMappingIsFresh) {
  BlockPool pool(256 * kKiB);
  Taken taken(pool);
  bool fresh = false;
  char* first = taken.take(1, &fresh);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(first[0], 0);
  first[0] = 'x';
  taken.give(first);

  char* again = taken.take(1, &fresh);
  EXPECT_EQ(again, first);
  EXPECT_FALSE(fresh) << "a reused block holds what was written into it";
  EXPECT_EQ(again[0], 'x');

  // With the one free block in use again, another is mapped.
  char* second = taken.take(1, &fresh);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(fresh);
  // A free block of another class is not handed out for this one.
  taken.give(second);
  char* other = taken.take(0, &fresh);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, second);
  EXPECT_TRUE(fresh);
}

TEST(BlockPool, FreeBlocksOfAnotherClassAreUnmappedOnlyAsFarAsNeeded) {
  BlockPool pool(128 * kKiB);
  Taken taken(pool);
  std::vector<char*> small;
  for (int i = 0; i < 4; ++i) small.push_back(taken.take(0));
  ASSERT_EQ(std::count(small.begin(), small.end(), nullptr), 0);
  taken.giveAll();

  // All 128 KiB are mapped and free: a 64 KiB block costs two of the four.
  bool fresh = false;
  char* large = taken.take(1, &fresh);
  ASSERT_NE(large, nullptr);
  EXPECT_TRUE(fresh);
  for (int i = 0; i < 2; ++i) {
    char* kept = taken.take(0, &fresh);
    ASSERT_NE(kept, nullptr) << "kept block " << i;
    EXPECT_FALSE(fresh) << "kept block " << i;
    EXPECT_NE(std::find(small.begin(), small.end(), kept), small.end()) << "kept block " << i;
  }
  EXPECT_EQ(taken.take(0), nullptr) << "the two others went back to the system";
}

// A pool at its cap with one 32 KiB block to give back.
struct FullPool {
  FullPool() : taken(pool) {
    for (int i = 0; i < 4; ++i) blocks.push_back(taken.take(0));
  }
  BlockPool pool{128 * kKiB};
  Taken taken;
  std::vector<char*> blocks;
  const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
};

TEST(BlockPool, WaitForRoomIsTrueAtOnceWhenThereIsRoom) {
  BlockPool pool(128 * kKiB);
  const auto waiter = std::make_shared<Waiter>();
  EXPECT_TRUE(pool.waitForRoom(2, waiter, Clock::now() + std::chrono::seconds(60)));
}

TEST(BlockPool, WaitForRoomIsFalseAtTheDeadlineWhenNothingComesBack) {
  FullPool full;
  ASSERT_FALSE(full.pool.hasRoom(0));
  const auto started = Clock::now();
  EXPECT_FALSE(full.pool.waitForRoom(0, full.waiter, started + std::chrono::milliseconds(20)));
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(20));
}

// The waiting thread is asleep before anything is given back, so only the
// give's wake-up (never the 60 s deadline) can end its wait in time.
TEST(BlockPool, ABlockGivenBackWakesTheWaitLongBeforeItsDeadline) {
  FullPool full;
  std::atomic<pid_t> tid{0};
  bool room = false;
  Clock::duration waited{};
  std::thread worker([&] {
    tid = ThisThreadId();
    const auto started = Clock::now();
    // A 128 KiB block needs all four back.
    room = full.pool.waitForRoom(2, full.waiter, started + std::chrono::seconds(60));
    waited = Clock::now() - started;
  });
  while (tid.load() == 0) std::this_thread::yield();
  for (char* block : full.blocks) {
    ASSERT_TRUE(AwaitAsleepOn(tid.load(), *full.waiter));
    full.taken.give(block);
  }
  worker.join();
  EXPECT_TRUE(room);
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(BlockPool, AStopEndsTheWaitLongBeforeItsDeadline) {
  FullPool full;
  std::atomic<pid_t> tid{0};
  Clock::duration waited{};
  std::thread worker([&] {
    tid = ThisThreadId();
    const auto started = Clock::now();
    (void)full.pool.waitForRoom(0, full.waiter, started + std::chrono::seconds(60));
    waited = Clock::now() - started;
  });
  while (tid.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(AwaitAsleepOn(tid.load(), *full.waiter));
  full.waiter->stop();
  worker.join();
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_FALSE(full.pool.hasRoom(0));
}

}  // namespace
