// The pool of blocks for texts from 32 KiB on. Taken by the listener's pool
// thread; given back by it or by the JavaScript thread as V8 lets strings go.
#include "BlockPool.h"

#include <sys/mman.h>

BlockPool& BlockPool::get() {
  static BlockPool* const st_pool = new BlockPool;
  return *st_pool;
}

char* BlockPool::take(int blockClass, bool* fresh) {
  const size_t bytes = blockBytes(blockClass);
  if (fresh != nullptr) *fresh = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<char*>& blocks = m_free[blockClass];
    if (!blocks.empty()) {
      char* block = blocks.back();
      blocks.pop_back();
      m_nInUseBytes.fetch_add(bytes);
      return block;
    }
    // Room from free blocks of other sizes first.
    for (int other = 0; other < kBlockClassCount && m_nMappedBytes + bytes > m_nCapBytes; ++other) {
      while (!m_free[other].empty() && m_nMappedBytes + bytes > m_nCapBytes) {
        unmap(m_free[other].back(), other);
        m_free[other].pop_back();
      }
    }
    if (m_nMappedBytes + bytes > m_nCapBytes) return nullptr;
    m_nMappedBytes += bytes;
    m_nInUseBytes.fetch_add(bytes);
  }
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (block != MAP_FAILED) {
    if (fresh != nullptr) *fresh = true;
    return static_cast<char*>(block);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nMappedBytes -= bytes;
  m_nInUseBytes.fetch_sub(bytes);
  return nullptr;
}

// The waiter is registered before its first look and marks each look, so a
// block given back after a look that found no room wakes it.
bool BlockPool::waitForRoom(int blockClass, const std::shared_ptr<Waiter>& waiter,
                            Waiter::Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pWaiter = waiter;
  }
  const bool room = waiter->waitUntil(
      [this, blockClass] {
        m_bWaiterLooked.store(true);
        return hasRoom(blockClass);
      },
      deadline);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bWaiterLooked.store(false);
  m_pWaiter.reset();
  return room;
}

void BlockPool::give(char* block, int blockClass) noexcept {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    waiter = keep(block, blockClass);
  }
  if (waiter != nullptr) waiter->wake();
}

std::shared_ptr<Waiter> BlockPool::keep(char* block, int blockClass) noexcept {
  m_nInUseBytes.fetch_sub(blockBytes(blockClass));
  try {
    // Free and in use together stay within the cap, as every block was
    // mapped within it.
    m_free[blockClass].push_back(block);
  } catch (...) {
    // No room in the list: the block goes back to the system.
    unmap(block, blockClass);
  }
  if (!m_bWaiterLooked.exchange(false)) return nullptr;
  return m_pWaiter;
}

void BlockPool::unmap(char* block, int blockClass) noexcept {
  munmap(block, blockBytes(blockClass));
  m_nMappedBytes -= blockBytes(blockClass);
}
