// A result's text: its copy on the listener's thread and its host string on
// the JavaScript thread. The pool of large blocks is made on first use and
// never destroyed: V8 disposes an external string's resource as late as its
// isolate's teardown (a Worker's, or the main one's at exit), after any
// static destructor of ours may have run.
#include "ResultText.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "ListenerLife.h"
#include "ResultBound.h"

namespace {

// Blocks of the pool come in powers of two from the first that holds
// kExternalTextMinBytes up to one that holds the largest result.
constexpr size_t roundUpPow2(size_t n) {
  size_t p = 4096;
  while (p < n) p <<= 1;
  return p;
}
constexpr size_t kFirstBlockBytes = roundUpPow2(kExternalTextMinBytes);
constexpr int classCount() {
  int count = 1;
  for (size_t bytes = kFirstBlockBytes; bytes < static_cast<size_t>(kResultCapacity); bytes <<= 1)
    ++count;
  return count;
}
constexpr int kClassCount = classCount();
// The pool's blocks, free and in use, take at most this much, so that the
// process's peak stays where copies into V8's heap would put it. A large
// text that finds the pool full waits up to kPoolWait for V8 to collect
// strings and give blocks back; past that it is copied as a small one is.
// Free blocks above kPoolKeepBytes go back to the system.
constexpr size_t kPoolCapBytes = 20 * 1048576;
constexpr size_t kPoolKeepBytes = kPoolCapBytes;
constexpr auto kPoolWait = std::chrono::milliseconds(30);
// External strings are old-space objects that only a full collection
// frees, and V8 starts one for external memory only 64 MiB above the last:
// each time half the pool more of them is alive than after the last
// collection that freed any, V8 is told of moderate memory pressure, which
// starts its marking; it has the other half's time to finish.
constexpr int64_t kAliveBytesPerHint = kPoolCapBytes / 2;

// Bytes of this thread's external strings not yet disposed of, and the
// level of the next hint. The thread of an isolate makes and disposes of
// its strings.
thread_local int64_t t_nAliveBytes = 0;
thread_local int64_t t_nHintAt = kAliveBytesPerHint;

constexpr size_t blockBytes(int blockClass) { return kFirstBlockBytes << blockClass; }

int classFor(size_t size) {
  int blockClass = 0;
  while (blockBytes(blockClass) < size) ++blockClass;
  return blockClass;
}

// Blocks for large texts, reused: a fresh block of this size costs page
// faults on the copy and an unmapping when freed. Mapped directly, so that
// a block given back to the system leaves the process's memory. A leaf lock.
class BlockPool {
 public:
  // Worker thread: whether a block of `blockClass` can be had.
  bool hasRoom(int blockClass) const {
    return m_nInUseBytes.load() + blockBytes(blockClass) <= kPoolCapBytes;
  }
  // The same, under the owner's lock (ListenerLife) while the worker waits:
  // marked as waiting first, so that a block given back after this look
  // wakes it.
  bool hasRoomOrWait(int blockClass) {
    m_bWaiter.store(true);
    return hasRoom(blockClass);
  }

  // Worker thread: a block, or null when the pool is at its cap.
  char* take(int blockClass) {
    const size_t bytes = blockBytes(blockClass);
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
      for (int other = 0; other < kClassCount && m_nMappedBytes + bytes > kPoolCapBytes; ++other) {
        while (!m_free[other].empty() && m_nMappedBytes + bytes > kPoolCapBytes) {
          unmap(m_free[other].back(), other);
          m_free[other].pop_back();
          m_nFreeBytes -= blockBytes(other);
        }
      }
      if (m_nMappedBytes + bytes > kPoolCapBytes) return nullptr;
      m_nMappedBytes += bytes;
      m_nInUseBytes.fetch_add(bytes);
    }
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block != MAP_FAILED) return static_cast<char*>(block);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nMappedBytes -= bytes;
    m_nInUseBytes.fetch_sub(bytes);
    return nullptr;
  }

  // Any thread: the worker's (a text never delivered) or the JavaScript
  // thread's (V8 disposing of a string, at a collection or at the isolate's
  // teardown).
  void give(char* block, int blockClass) noexcept {
    keep(block, blockClass);
    if (m_bWaiter.exchange(false)) ListenerLife::get().wake();
  }

 private:
  void keep(char* block, int blockClass) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nInUseBytes.fetch_sub(blockBytes(blockClass));
    if (m_nFreeBytes + blockBytes(blockClass) <= kPoolKeepBytes) {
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

  // Under m_mutex.
  void unmap(char* block, int blockClass) noexcept {
    munmap(block, blockBytes(blockClass));
    m_nMappedBytes -= blockBytes(blockClass);
  }

  std::mutex m_mutex;
  std::vector<char*> m_free[kClassCount];
  size_t m_nFreeBytes = 0;
  size_t m_nMappedBytes = 0;
  // Blocks taken and not given back; read without the lock.
  std::atomic<size_t> m_nInUseBytes{0};
  std::atomic<bool> m_bWaiter{false};
};

BlockPool& pool() {
  static BlockPool* const st_pool = new BlockPool;
  return *st_pool;
}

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
  const bool room = pool().hasRoom(classFor(size));
  if (room || t_bPoolStarved) {
    t_bPoolStarved = !room;
    return false;
  }
  return true;
}

void ResultText::awaitRoom(size_t size) {
  const int blockClass = classFor(size);
  BlockPool& blocks = pool();
  const auto deadline = std::chrono::steady_clock::now() + kPoolWait;
  t_bPoolStarved =
      !ListenerLife::get().waitUntil([&] { return blocks.hasRoomOrWait(blockClass); }, deadline);
}

ResultText::ResultText(const char* data, size_t size) : m_nSize(size) {
  if (size < kExternalTextMinBytes) {
    m_pData = new char[size > 0 ? size : 1];
    m_bAscii = copyAscii(m_pData, data, size);
    return;
  }
  const int blockClass = classFor(size);
  m_pData = pool().take(blockClass);
  if (m_pData == nullptr) {
    // The pool is full of strings not yet collected: copied, and the
    // JavaScript thread asks for the collection.
    m_pData = new char[size];
    m_bAscii = copyAscii(m_pData, data, size);
    m_bPoolFull = true;
    return;
  }
  if (copyAscii(m_pData, data, size)) {
    m_nBlockClass = blockClass;
    return;
  }
  // Not ASCII: a UTF-8 copy into V8's heap, from a plain copy as any text.
  char* plain = nullptr;
  try {
    plain = new char[size];
  } catch (...) {
    pool().give(m_pData, blockClass);
    m_pData = nullptr;
    throw;
  }
  std::memcpy(plain, m_pData, size);
  pool().give(m_pData, blockClass);
  m_pData = plain;
}

ResultText::~ResultText() { release(); }

ResultText::ResultText(ResultText&& other) noexcept
    : m_pData(std::exchange(other.m_pData, nullptr)),
      m_nSize(std::exchange(other.m_nSize, 0)),
      m_nBlockClass(std::exchange(other.m_nBlockClass, -1)),
      m_bPoolFull(std::exchange(other.m_bPoolFull, false)),
      m_bAscii(std::exchange(other.m_bAscii, false)) {}

ResultText& ResultText::operator=(ResultText&& other) noexcept {
  if (this != &other) {
    release();
    m_pData = std::exchange(other.m_pData, nullptr);
    m_nSize = std::exchange(other.m_nSize, 0);
    m_nBlockClass = std::exchange(other.m_nBlockClass, -1);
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
  if (m_nBlockClass < 0 || m_pData == nullptr) {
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
  Nan::MaybeLocal<v8::String> string = Nan::New<v8::String>(resource);
  if (!string.IsEmpty()) resource->accounted();
  return string;
}
