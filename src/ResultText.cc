// A result's text: its copy on the listener's thread and its host string on
// the JavaScript thread.
#include "ResultText.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "BlockPool.h"
#include "ListenerLife.h"
#include "PollBuffer.h"
#include "ResultBound.h"

namespace {

// A large text that finds the pool full waits up to kPoolWait for V8 to
// collect strings and give blocks back; past that it is copied as a small
// one is.
constexpr auto kPoolWait = std::chrono::milliseconds(30);
// External strings are old-space objects that only a full collection
// frees, and V8 starts one for external memory only 64 MiB above the last:
// each time half the pool more of them is alive than after the last
// collection that freed any, V8 is told of moderate memory pressure, which
// starts its marking; it has the other half's time to finish.
constexpr int64_t kAliveBytesPerHint = BlockPool::kCapBytes / 2;

// Bytes of this thread's external strings not yet disposed of, and the
// level of the next hint. The thread of an isolate makes and disposes of
// its strings.
thread_local int64_t t_nAliveBytes = 0;
thread_local int64_t t_nHintAt = kAliveBytesPerHint;

BlockPool& pool() { return BlockPool::get(); }

// Whether every byte is below 0x80. Four 16-byte lanes a step, which the
// compiler keeps in vector registers on every target.
bool isAscii(const char* text, size_t size) {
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

// Copies and tells whether the copy is ASCII. The library's copy and then a
// scan of the copy, still in the cache, cost less than one loop doing both.
bool copyAscii(char* to, const char* from, size_t size) {
  std::memcpy(to, from, size);
  return isAscii(to, size);
}

// A pool block as the text of an external string. V8 disposes of it when the
// string goes, on the isolate's thread.
class PooledText final : public v8::String::ExternalOneByteStringResource {
 public:
  PooledText(v8::Isolate* isolate, char* data, size_t size, int blockClass)
      : m_pIsolate(isolate), m_pData(data), m_nSize(size), m_nBlockClass(blockClass) {}
  const char* data() const override { return m_pData; }
  size_t length() const override { return m_nSize; }
  // Told to V8 once the string exists; a string that could not be made is
  // disposed of at once, untold.
  void accounted() {
    m_bAccounted = true;
    m_pIsolate->AdjustAmountOfExternalAllocatedMemory(static_cast<int64_t>(m_nSize));
    t_nAliveBytes += static_cast<int64_t>(m_nSize);
    if (t_nAliveBytes >= t_nHintAt) {
      t_nHintAt = t_nAliveBytes + kAliveBytesPerHint;
      m_pIsolate->MemoryPressureNotification(v8::MemoryPressureLevel::kModerate);
    }
  }
  void Dispose() override {
    if (m_bAccounted) {
      m_pIsolate->AdjustAmountOfExternalAllocatedMemory(-static_cast<int64_t>(m_nSize));
      t_nAliveBytes -= static_cast<int64_t>(m_nSize);
      t_nHintAt = std::min(t_nHintAt, t_nAliveBytes + kAliveBytesPerHint);
    }
    pool().give(m_pData, m_nBlockClass);
    delete this;
  }

 private:
  v8::Isolate* m_pIsolate;
  char* m_pData;
  size_t m_nSize;
  int m_nBlockClass;
  bool m_bAccounted = false;
};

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

void ResultText::awaitRoom(size_t size) {
  const int blockClass = blockClassFor(size);
  BlockPool& blocks = pool();
  const auto deadline = std::chrono::steady_clock::now() + kPoolWait;
  t_bPoolStarved =
      !ListenerLife::get().waitUntil([&] { return blocks.hasRoomOrWait(blockClass); }, deadline);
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
      isAscii(polled.data(), size)) {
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

Nan::MaybeLocal<v8::String> ResultText::toString() {
  if (m_bPoolFull) {
    v8::Isolate::GetCurrent()->MemoryPressureNotification(v8::MemoryPressureLevel::kModerate);
  }
  if (!m_bExternal || m_pData == nullptr) {
    if (m_bAscii && m_pData != nullptr) {
      return v8::String::NewFromOneByte(v8::Isolate::GetCurrent(),
                                        reinterpret_cast<const uint8_t*>(m_pData),
                                        v8::NewStringType::kNormal, static_cast<int>(m_nSize));
    }
    return Nan::New<v8::String>(m_pData != nullptr ? m_pData : "", static_cast<int>(m_nSize));
  }
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  auto* resource = new (std::nothrow) PooledText(isolate, m_pData, m_nSize, m_nBlockClass);
  if (resource == nullptr) {
    return Nan::New<v8::String>(m_pData, static_cast<int>(m_nSize));
  }
  // The resource owns the block from here, whatever V8 makes of it.
  m_pData = nullptr;
  m_nBlockClass = -1;
  m_bExternal = false;
  Nan::MaybeLocal<v8::String> string = Nan::New<v8::String>(resource);
  if (!string.IsEmpty()) resource->accounted();
  return string;
}
