/*
 * Hands out memory blocks mapped from the system by size class and keeps returned ones in a free
 * list per class for reuse. One mutex guards the lists and the mapped and free byte counts; the
 * in-use count is atomic for readers without the lock. A block must come back with the class it
 * was taken with, since its size is not stored.
 */
#include "BlockPool.h"

#include <sys/mman.h>

#include "ListenerLife.h"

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
      m_nFreeBytes -= bytes;
      m_nInUseBytes.fetch_add(bytes);
      return block;
    }
    // Room from free blocks of other sizes first.
    for (int other = 0; other < kBlockClassCount && m_nMappedBytes + bytes > kCapBytes; ++other) {
      while (!m_free[other].empty() && m_nMappedBytes + bytes > kCapBytes) {
        unmap(m_free[other].back(), other);
        m_free[other].pop_back();
        m_nFreeBytes -= blockBytes(other);
      }
    }
    if (m_nMappedBytes + bytes > kCapBytes) return nullptr;
    // Reserved before the mapping, which runs outside the lock, so that two threads cannot both
    // pass the cap check; a failed mmap takes it back.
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

void BlockPool::give(char* block, int blockClass) noexcept {
  keep(block, blockClass);
  // Comes after keep() has lowered the in-use count, so a woken worker can see the room. The
  // exchange clears the mark, so later returns do not wake it again until it waits anew.
  if (m_bWaiter.exchange(false)) ListenerLife::get().wake();
}

void BlockPool::keep(char* block, int blockClass) noexcept {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nInUseBytes.fetch_sub(blockBytes(blockClass));
  if (m_nFreeBytes + blockBytes(blockClass) <= kKeepBytes) {
    try {
      m_free[blockClass].push_back(block);
      m_nFreeBytes += blockBytes(blockClass);
      return;
    } catch (...) {
      // No room in the list: the block goes back to the system.
    }
  }
  unmap(block, blockClass);
}

void BlockPool::unmap(char* block, int blockClass) noexcept {
  munmap(block, blockBytes(blockClass));
  m_nMappedBytes -= blockBytes(blockClass);
}
