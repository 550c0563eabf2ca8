// A result's text: its copy on the listener's thread, and its memory until
// the host has made its string.
#include "ResultText.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "BlockPool.h"
#include "PollBuffer.h"
#include "Waiter.h"

namespace {

// A large text that finds the pool full waits up to kPoolWait for V8 to
// collect strings and give blocks back; past that it is copied as a small
// one is.
constexpr auto kPoolWait = std::chrono::milliseconds(30);

BlockPool& pool() { return BlockPool::get(); }

}  // namespace

// Four 16-byte lanes a step, which the compiler keeps in vector registers
// on every target.
bool isAsciiText(const char* text, size_t size) {
  using Lane = uint64_t __attribute__((vector_size(16)));
  Lane a = {0, 0}, b = a, c = a, d = a;
  size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    Lane w0, w1, w2, w3;
    std::memcpy(&w0, text + at, 16);
    std::memcpy(&w1, text + at + 16, 16);
    std::memcpy(&w2, text + at + 32, 16);
    std::memcpy(&w3, text + at + 48, 16);
    a |= w0;
    b |= w1;
    c |= w2;
    d |= w3;
  }
  a |= b | c | d;
  uint64_t high = a[0] | a[1];
  for (; at < size; ++at) high |= static_cast<unsigned char>(text[at]);
  return (high & 0x8080808080808080ULL) == 0;
}

namespace {

// Copies and tells whether the copy is ASCII. The library's copy and then a
// scan of the copy, still in the cache, cost less than one loop doing both.
bool copyAscii(char* to, const char* from, size_t size) {
  std::memcpy(to, from, size);
  return isAsciiText(to, size);
}

// Whether the last wait for a block ran out, so that strings kept alive for
// long cost one wait, not one a result.
thread_local bool t_bPoolStarved = false;

}  // namespace

bool ResultText::mustWait(size_t size) {
  if (size < kExternalTextMinBytes) return false;
  const bool room = pool().hasRoom(blockClassFor(size));
  if (room || t_bPoolStarved) {
    t_bPoolStarved = !room;
    return false;
  }
  return true;
}

void ResultText::awaitRoom(size_t size, const std::shared_ptr<Waiter>& waiter) {
  const auto deadline = Waiter::Clock::now() + kPoolWait;
  t_bPoolStarved = !pool().waitForRoom(blockClassFor(size), waiter, deadline);
}

ResultText::ResultText(const char* data, size_t size) : m_nSize(size) { copy(data); }

void ResultText::copy(const char* data) {
  const size_t size = m_nSize;
  const bool large = size >= kExternalTextMinBytes;
  if (size >= kPooledCopyMinBytes) {
    const int blockClass = blockClassFor(size);
    m_pData = pool().take(blockClass);
    if (m_pData != nullptr) {
      m_nBlockClass = blockClass;
      m_bAscii = copyAscii(m_pData, data, size);
      // Any other text is decoded into V8's heap from the block.
      m_bExternal = large && m_bAscii;
      return;
    }
    // The pool is full of strings not yet collected: the JavaScript
    // thread asks for the collection.
    m_bPoolFull = large;
  }
  m_pData = new char[size > 0 ? size : 1];
  m_bAscii = copyAscii(m_pData, data, size);
}

ResultText::ResultText(PollBuffer& polled, size_t size) : m_nSize(size) {
  // An external text that would take a block of the poll buffer's size
  // takes the poll buffer's own, with no copy.
  if (polled.pooled() && size >= kExternalTextMinBytes && blockClassFor(size) == kPollBlockClass &&
      isAsciiText(polled.data(), size)) {
    m_pData = polled.handOver();
    if (m_pData != nullptr) {
      m_nBlockClass = kPollBlockClass;
      m_bAscii = true;
      m_bExternal = true;
      return;
    }
  }
  copy(polled.data());
}

ResultText::~ResultText() { release(); }

ResultText::ResultText(ResultText&& other) noexcept
    : m_pData(std::exchange(other.m_pData, nullptr)),
      m_nSize(std::exchange(other.m_nSize, 0)),
      m_nBlockClass(std::exchange(other.m_nBlockClass, -1)),
      m_bExternal(std::exchange(other.m_bExternal, false)),
      m_bPoolFull(std::exchange(other.m_bPoolFull, false)),
      m_bAscii(std::exchange(other.m_bAscii, false)) {}

ResultText& ResultText::operator=(ResultText&& other) noexcept {
  if (this != &other) {
    release();
    m_pData = std::exchange(other.m_pData, nullptr);
    m_nSize = std::exchange(other.m_nSize, 0);
    m_nBlockClass = std::exchange(other.m_nBlockClass, -1);
    m_bExternal = std::exchange(other.m_bExternal, false);
    m_bPoolFull = std::exchange(other.m_bPoolFull, false);
    m_bAscii = std::exchange(other.m_bAscii, false);
  }
  return *this;
}

void ResultText::release() noexcept {
  if (m_pData == nullptr) return;
  if (m_nBlockClass >= 0) {
    pool().give(m_pData, m_nBlockClass);
  } else {
    delete[] m_pData;
  }
  m_pData = nullptr;
}

char* ResultText::takeBlock(int& blockClass) noexcept {
  blockClass = m_nBlockClass;
  m_nBlockClass = -1;
  m_bExternal = false;
  m_nSize = 0;
  return std::exchange(m_pData, nullptr);
}
