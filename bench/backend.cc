// A libsarnwick.so made for measuring the bridge: results come from a
// counter or a timer thread and cost the backend next to nothing.
//
//   "noop"  ""                    queues nothing
//   "burst" "<count> <size>"      queues count results of size bytes ('x'),
//                                 ready at once
//   "tick"  "<count> <minUs> <maxUs>"
//                                 makes one result ready after each random
//                                 gap, its text the CLOCK_MONOTONIC time in
//                                 ns at which it became ready
//   "seq"   "<count> <size>"      count results of size bytes, each made when
//                                 polled: "<i>:" and 'x' up to size
//   "block" "<ms>"                the next poll blocks ms milliseconds
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#define BENCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kRegistered = 88880199;
constexpr int kNothingWaiting = 1;
constexpr int kRefused = 2;

std::mutex g_mutex;
std::condition_variable g_stopWake;
bool g_stop = false;
long g_burstLeft = 0;
std::string g_burstText;
std::deque<std::string> g_ready;
std::thread g_ticker;
long g_seqLeft = 0;
long g_seqNext = 0;
long g_seqSize = 0;
int g_blockMs = 0;

long long monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void tick(long count, long minUs, long maxUs) {
  std::mt19937 random(static_cast<unsigned>(monotonicNs()));
  std::uniform_int_distribution<long> gapUs(minUs, maxUs);
  for (long i = 0; i < count; ++i) {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_stopWake.wait_for(lock, std::chrono::microseconds(gapUs(random)),
                            [] { return g_stop; })) {
      return;
    }
    g_ready.push_back(std::to_string(monotonicNs()));
  }
}

void stopTicker() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stop = true;
  }
  g_stopWake.notify_all();
  if (g_ticker.joinable()) g_ticker.join();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stop = false;
  g_burstLeft = 0;
  g_seqLeft = 0;
  g_blockMs = 0;
  g_ready.clear();
}

// The add-on closes the library at exit without stopping it; a joinable
// thread must not reach its destructor.
struct StopAtUnload {
  ~StopAtUnload() { stopTicker(); }
} g_stopAtUnload;

}  // namespace

BENCH_EXPORT int setDllDirectory(const char*) { return kRegistered; }

BENCH_EXPORT int startSavingExecuteResult_CharStr() { return kRegistered; }

BENCH_EXPORT int callAsyncFunction_CharStr(const char* name, const char* param, const char*) {
  try {
    if (std::strcmp(name, "noop") == 0) return 0;
    if (std::strcmp(name, "burst") == 0) {
      long count = 0;
      long size = 0;
      if (std::sscanf(param, "%ld %ld", &count, &size) != 2 || count < 0 || size < 0) {
        return kRefused;
      }
      std::lock_guard<std::mutex> lock(g_mutex);
      g_burstText.assign(static_cast<size_t>(size), 'x');
      g_burstLeft = count;
      return 0;
    }
    if (std::strcmp(name, "seq") == 0) {
      long count = 0;
      long size = 0;
      if (std::sscanf(param, "%ld %ld", &count, &size) != 2 || count < 0 || size < 16) {
        return kRefused;
      }
      std::lock_guard<std::mutex> lock(g_mutex);
      g_seqLeft = count;
      g_seqNext = 0;
      g_seqSize = size;
      return 0;
    }
    if (std::strcmp(name, "block") == 0) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_blockMs = std::atoi(param);
      return 0;
    }
    if (std::strcmp(name, "tick") == 0) {
      long count = 0;
      long minUs = 0;
      long maxUs = 0;
      if (std::sscanf(param, "%ld %ld %ld", &count, &minUs, &maxUs) != 3 || minUs > maxUs) {
        return kRefused;
      }
      stopTicker();
      g_ticker = std::thread(tick, count, minUs, maxUs);
      return 0;
    }
    return kRefused;
  } catch (...) {
    return kRefused;
  }
}

BENCH_EXPORT int stopAsyncEngine_CharStr() {
  try {
    stopTicker();
  } catch (...) {
  }
  return 0;
}

BENCH_EXPORT int getAsyncExecuteResult_CharStr(char* buffer, int capacity, int* length) {
  int blockMs = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::swap(blockMs, g_blockMs);
  }
  // Blocked without the lock, so that the other exports go on meanwhile.
  if (blockMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_seqLeft > 0 && g_seqSize < capacity) {
    const int head = std::snprintf(buffer, static_cast<size_t>(capacity), "%ld:", g_seqNext++);
    std::memset(buffer + head, 'x', static_cast<size_t>(g_seqSize - head));
    buffer[g_seqSize] = '\0';
    *length = static_cast<int>(g_seqSize + 1);
    --g_seqLeft;
    return 0;
  }
  const std::string* text = nullptr;
  if (g_burstLeft > 0) {
    text = &g_burstText;
  } else if (!g_ready.empty()) {
    text = &g_ready.front();
  }
  if (text == nullptr || text->size() + 1 > static_cast<size_t>(capacity)) return kNothingWaiting;
  std::memcpy(buffer, text->data(), text->size());
  buffer[text->size()] = '\0';
  *length = static_cast<int>(text->size() + 1);
  if (g_burstLeft > 0) {
    --g_burstLeft;
  } else {
    g_ready.pop_front();
  }
  return 0;
}
