#include "PollBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "BlockPool.h"
#include "Figures.h"

namespace {

// A block of the poll buffer's size, all zero; null when the pool is full.
char* zeroedBlock() noexcept {
  if (!kPollBufferInPool) return nullptr;
  bool fresh = false;
  char* block = BlockPool::get().take(kPollBlockClass, &fresh);
  if (block != nullptr && !fresh) std::memset(block, 0, kResultCapacity);
  return block;
}

}  // namespace

PollBuffer::PollBuffer() noexcept : m_pData(zeroedBlock()), m_bPooled(m_pData != nullptr) {
  // The pool full of strings alive: a buffer of the listener's own.
  if (m_pData == nullptr) m_pData = new (std::nothrow) char[kResultCapacity]();
}

PollBuffer::~PollBuffer() {
  if (m_bPooled) {
    BlockPool::get().give(m_pData, kPollBlockClass);
  } else {
    delete[] m_pData;
  }
}

char* PollBuffer::handOver() noexcept {
  if (!m_bPooled) return nullptr;
  char* next = zeroedBlock();
  if (next == nullptr) return nullptr;
  m_bHandedOver = true;
  return std::exchange(m_pData, next);
}

// A text that ends in its NUL within its length needs no scan for it: the
// first NUL lies within the length.
void PollBuffer::clearAfter(int length) noexcept {
  if (m_bHandedOver) {
    m_bHandedOver = false;
    return;
  }
  size_t used = 0;
  if (length > 0 && length <= kResultCapacity && m_pData[length - 1] == '\0') {
    used = static_cast<size_t>(length);
  } else {
    used = strnlen(m_pData, kResultCapacity);
    if (length > 0 && length <= kResultCapacity) used = std::max<size_t>(used, length);
  }
  std::memset(m_pData, 0, std::min<size_t>(used + 1, kResultCapacity));
}
