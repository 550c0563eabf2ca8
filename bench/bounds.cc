// The bounds of the benchmark: the work the add-on must do per call and per
// result, timed on the module's own log and backend caller.
//
//   korvane_bounds <path of a libsarnwick.so>
//   korvane_bounds --idle <seconds>
//   korvane_bounds --log-line
//
// Prints one JSON object: medians in nanoseconds per operation, or with
// --idle the CPU share of a thread that only waits 10 ms at a time, the
// floor under an idle listener's pauses, or with --log-line the two lines
// of a result alone (run with and without KORVANE_LOG_MAX_BYTES, which the
// log reads at its first line). The log goes, as the add-on's does, to
// logs/addon.log beside this executable.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DllCaller.h"
#include "GUILog.h"
#include "UTF8String.h"
#include "common.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatches = 9;
constexpr auto kBatchTime = std::chrono::milliseconds(25);

// One timed operation. Batches of all operations take turns, so that a
// drift of the machine's speed reaches them all alike.
struct Op {
  Op(const char* name, std::function<void()> body) : key(name), run(std::move(body)) {}

  const char* key;
  std::function<void()> run;
  long perBatch = 1;
  std::vector<double> nsPerRun;

  // Sets the batch size so that one batch takes about kBatchTime.
  void calibrate() {
    for (;;) {
      const auto start = Clock::now();
      for (long i = 0; i < perBatch; ++i) run();
      const auto took = Clock::now() - start;
      if (took >= kBatchTime / 4) {
        perBatch = std::max<long>(1, static_cast<long>(perBatch * (kBatchTime / took)));
        return;
      }
      perBatch *= 4;
    }
  }

  void batch() {
    const auto start = Clock::now();
    for (long i = 0; i < perBatch; ++i) run();
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    nsPerRun.push_back(took.count() / static_cast<double>(perBatch));
  }

  double median() {
    std::sort(nsPerRun.begin(), nsPerRun.end());
    return nsPerRun[nsPerRun.size() / 2];
  }
};

// A thread asleep in epoll_wait on an eventfd, as the host's loop thread
// sleeps until uv_async_send wakes it. wake() writes only when no wake is
// pending, as uv_async_send does.
class Sleeper {
 public:
  Sleeper() : m_event(eventfd(0, EFD_NONBLOCK)), m_poll(epoll_create1(0)) {
    epoll_event interest{};
    interest.events = EPOLLIN;
    epoll_ctl(m_poll, EPOLL_CTL_ADD, m_event, &interest);
    m_thread = std::thread([this] {
      epoll_event ready;
      while (!m_stop.load()) {
        if (epoll_wait(m_poll, &ready, 1, 50) <= 0) continue;
        uint64_t count;
        if (read(m_event, &count, sizeof count) < 0) continue;
        m_pending.store(false);
      }
    });
  }
  ~Sleeper() {
    m_stop.store(true);
    m_thread.join();
    close(m_poll);
    close(m_event);
  }
  void wake() {
    if (m_pending.exchange(true)) return;
    const uint64_t one = 1;
    if (write(m_event, &one, sizeof one) < 0) std::abort();
  }

 private:
  int m_event;
  int m_poll;
  std::atomic<bool> m_pending{false};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

double processCpuNs() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The listener's pause between empty polls, and nothing else.
int idleFloor(double seconds) {
  std::mutex mutex;
  std::condition_variable wake;
  const long waits = static_cast<long>(seconds * 100);
  const double cpuBefore = processCpuNs();
  const auto start = Clock::now();
  for (long i = 0; i < waits; ++i) {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, std::chrono::milliseconds(10), [] { return false; });
  }
  const std::chrono::duration<double, std::nano> wall = Clock::now() - start;
  std::printf("{\"timed_wait_percent\":%.4f}\n", (processCpuNs() - cpuBefore) / wall.count() * 100);
  return 0;
}

// The two lines of a 32-byte result, as the listener writes them.
int logLine() {
  const std::string result(32, 'x');
  Op op("result_lines_ns", [&] {
    logAddon("get Result from dll(%d): %s", 33, result.c_str());
    logAddon("sent Result to js");
  });
  logAddon("log set up");  // outside the timing
  op.calibrate();
  for (int b = 0; b < 2 * kBatches; ++b) op.batch();
  std::printf("{\"result_lines_ns\":%.1f}\n", op.median());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--idle") == 0) return idleFloor(std::atof(argv[2]));
  if (argc == 2 && std::strcmp(argv[1], "--log-line") == 0) return logLine();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path of a libsarnwick.so> | --idle <seconds> | --log-line\n",
                 argv[0]);
    return 2;
  }
  CHelper::CommonDllSoCaller library;
  library.setDllPath(CUtf8String(argv[1]));
  if (library.loadDll() != 0) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }

  // The same texts as the benchmark's calls and 32-byte results.
  const char* name = "noop";
  const unsigned long paramLength = std::strlen("short parameter");
  const char* callback = "bench";
  const std::string result(32, 'x');
  const int resultLength = 33;

  const auto beginLine = [&] {
    logAddon("begin call func %s paramLen(%lu), callback(%s)", name, paramLength, callback);
  };
  const auto endLine = [&] { logAddon("end call func %s", name); };
  const auto lookup = [&] {
    if (library.getFuncPointer("callAsyncFunction_CharStr") == nullptr) std::abort();
  };
  const auto gotLine = [&] {
    logAddon("get Result from dll(%d): %s", resultLength, result.c_str());
  };
  const auto sentLine = [] { logAddon("sent Result to js"); };

  // The floor under one line: the same file opened, appended to and closed
  // with bare system calls, no formatting, no time text, no stdio.
  CUtf8String logPath;
  TestCommonLib::getApplicationAbsoluteDirectory(logPath);
  logPath += "/logs/addon.log";
  const std::string bareLine = "[Addon]Thu Jan  1 00:00:00 1970\tsent Result to js\r\n";
  const auto bareAppend = [&] {
    const int fd = open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND, 0666);
    if (fd < 0) std::abort();
    if (write(fd, bareLine.data(), bareLine.size()) < 0) std::abort();
    close(fd);
  };

  Sleeper sleeper;
  std::vector<Op> ops = {
      {"call_bound_ns",
       [&] {
         beginLine();
         lookup();
         endLine();
       }},
      {"result_bound_ns",
       [&] {
         gotLine();
         sentLine();
       }},
      {"result_wake_bound_ns",
       [&] {
         gotLine();
         sentLine();
         sleeper.wake();
       }},
      {"begin_line_ns", beginLine},
      {"end_line_ns", endLine},
      {"got_line_ns", gotLine},
      {"sent_line_ns", sentLine},
      {"lookup_ns", lookup},
      {"bare_append_ns", bareAppend},
  };
  beginLine();  // sets the log up, outside the timing
  for (Op& op : ops) op.calibrate();
  for (int b = 0; b < kBatches; ++b) {
    for (Op& op : ops) op.batch();
  }
  std::printf("{");
  for (size_t i = 0; i < ops.size(); ++i) {
    std::printf("%s\"%s\":%.1f", i == 0 ? "" : ",", ops[i].key, ops[i].median());
  }
  std::printf("}\n");
  return 0;
}
