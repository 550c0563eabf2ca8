// The pool of blocks that texts from 32 KiB on live in on their way to V8,
// and the listener's poll buffer with them. Made on first use and never
// destroyed: V8 disposes of an external string's resource as late as its
// isolate's teardown (a Worker's, or the main one's at exit), after any
// static destructor of ours may have run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Figures.h"
#include "ResultText.h"
#include "Waiter.h"

// Blocks come in powers of two from the first that holds a pooled copy or
// an external text up to one that holds the largest result.
constexpr size_t roundUpPow2(size_t n) {
  size_t p = 4096;
  while (p < n) p <<= 1;
  return p;
}
constexpr size_t kFirstBlockBytes = roundUpPow2(
    kPooledCopyMinBytes < kExternalTextMinBytes ? kPooledCopyMinBytes : kExternalTextMinBytes);
constexpr int blockClassCount() {
  int count = 1;
  for (size_t bytes = kFirstBlockBytes; bytes < static_cast<size_t>(kResultCapacity); bytes <<= 1)
    ++count;
  return count;
}
constexpr int kBlockClassCount = blockClassCount();
constexpr size_t blockBytes(int blockClass) { return kFirstBlockBytes << blockClass; }
// The largest class, and whether its blocks are the poll buffer's size (not
// in a build whose external strings start above the largest result).
constexpr int kPollBlockClass = kBlockClassCount - 1;
constexpr bool kPollBufferInPool =
    blockBytes(kPollBlockClass) == static_cast<size_t>(kResultCapacity);

inline int blockClassFor(size_t size) {
  int blockClass = 0;
  while (blockBytes(blockClass) < size) ++blockClass;
  return blockClass;
}

// Reused blocks: a fresh block costs page faults on its first writes and an
// unmapping when freed. Mapped directly, so that a block given back to the
// system leaves the process's memory. The blocks, free and in use, take at
// most the cap, so that the process's peak stays where copies into V8's
// heap would put it; free blocks are kept for reuse within it. Its lock is
// a leaf: a waiter is woken after it is let go.
class BlockPool {
 public:
  static constexpr size_t kCapBytes = 20 * 1048576;

  // The process's pool.
  static BlockPool& get();
  // A pool of its own, for the unit tests.
  explicit BlockPool(size_t capBytes = kCapBytes) : m_nCapBytes(capBytes) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Worker thread: whether a block of `blockClass` can be had.
  bool hasRoom(int blockClass) const {
    return m_nInUseBytes.load() + blockBytes(blockClass) <= m_nCapBytes;
  }
  // Worker thread: waits on `waiter` until a block of `blockClass` can be
  // had, a stop, or `deadline`; false when the deadline came first. A block
  // given back meanwhile wakes it.
  bool waitForRoom(int blockClass, const std::shared_ptr<Waiter>& waiter,
                   Waiter::Clock::time_point deadline);

  // Worker thread: a block, or null when the pool is at its cap. `fresh`
  // tells whether it was mapped just now, and so holds zeros.
  char* take(int blockClass, bool* fresh = nullptr);

  // Any thread: the worker's (a text never delivered, a poll buffer) or the
  // JavaScript thread's (V8 disposing of a string, at a collection or at the
  // isolate's teardown).
  void give(char* block, int blockClass) noexcept;

 private:
  // Under m_mutex: back to the free list, or to the system; the waiter to
  // wake, if one waits.
  std::shared_ptr<Waiter> keep(char* block, int blockClass) noexcept;
  void unmap(char* block, int blockClass) noexcept;  // under m_mutex

  const size_t m_nCapBytes;
  std::mutex m_mutex;
  std::vector<char*> m_free[kBlockClassCount];
  size_t m_nMappedBytes = 0;
  // Blocks taken and not given back; read without the lock.
  std::atomic<size_t> m_nInUseBytes{0};
  // The worker waiting for room, and whether it looked since the last wake.
  std::shared_ptr<Waiter> m_pWaiter;  // under m_mutex
  std::atomic<bool> m_bWaiterLooked{false};
};
