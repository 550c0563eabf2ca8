// ModuleCaller_Backend driven from two threads the way the add-on drives
// it: one thread loads, calls and unloads (the JavaScript thread), the other
// polls back to back (the listener). Built with -fsanitize=thread by
// scripts/tsan.js, it is the caller's race check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DllCaller.h"

namespace {

constexpr int kCapacity = 1048576;

struct Polled {
  std::vector<std::string> results;
  std::atomic<size_t> count{0};
  long polls = 0;
  std::atomic<long> notLoaded{0};
};

// The listener's side: polls until told to stop, keeping every result.
void pollUntil(const std::atomic<bool>& stop, Polled& out) {
  std::vector<char> buffer(kCapacity);
  ModuleCaller_Backend& backend = ModuleCaller_Backend::getInstance();
  while (!stop.load()) {
    int length = -1;
    const int status = backend.do_getAsyncExecuteResult_CharStr(buffer.data(), kCapacity, length);
    ++out.polls;
    if (status == 0) {
      out.results.emplace_back(buffer.data());
      ++out.count;
    } else if (status == BACKEND_ERR_NOT_LOADED) {
      ++out.notLoaded;
    }
  }
}

// Bounded wait for the listener to get somewhere: on a loaded machine it may
// be starved for as long as the other thread keeps busy.
template <typename Done>
void waitFor(Done done) {
  for (int i = 0; i < 5000 && !done(); ++i) usleep(1000);
}

// The numbers in "j<n>" results must rise: the backend hands its results out
// in order, and those still queued at an unload are gone with the library.
void expectRising(const std::vector<std::string>& results) {
  long last = -1;
  for (const std::string& r : results) {
    ASSERT_EQ(r[0], 'j') << r;
    const long n = std::stol(r.substr(1));
    EXPECT_GT(n, last) << r;
    last = n;
  }
}

// Each body runs in a child of its own: the caller is process-wide, and its
// registration happens once per process. A sanitizer report ends the child
// with a non-zero code.
void runInChild(void (*body)()) {
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

void loadCallUnloadWhilePolling() {
  ModuleCaller_Backend& backend = ModuleCaller_Backend::getInstance();
  backend.setBackendFolderPath(CUtf8String(KORVANE_TEST_BACKENDS "/ok"));
  std::atomic<bool> stop{false};
  Polled polled;
  std::thread listener(pollUntil, std::cref(stop), std::ref(polled));
  constexpr int kCalls = 3000;
  int loads = 0;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(backend.loadDll(), 0);
    const std::string name = "j" + std::to_string(i);
    ASSERT_EQ(backend.do_callAsyncFunction_CharStr("emit", name.c_str(), "cb"), 0);
    // Unload every tenth call, while the listener is most likely inside a
    // poll; the next load opens the library again.
    if (i % 10 == 9) {
      if (i == kCalls - 1) waitFor([&] { return polled.count.load() > 0; });
      EXPECT_EQ(backend.unloadDll(), 0);
      ++loads;
      if (i == kCalls / 2 - 1) waitFor([&] { return polled.notLoaded.load() > 0; });
    }
  }
  EXPECT_EQ(backend.unloadDll(), 0);
  stop.store(true);
  listener.join();

  expectRising(polled.results);
  EXPECT_GT(polled.results.size(), 0u);
  EXPECT_LE(polled.results.size(), static_cast<size_t>(kCalls));
  EXPECT_GT(polled.notLoaded.load(), 0) << "the listener never polled between an unload and a load";
  std::printf("%d loads, %zu results of %d polled in %ld polls (%ld while unloaded)\n", loads,
              polled.results.size(), kCalls, polled.polls, polled.notLoaded.load());

  // Nothing is open any more: a poll finds no library and touches nothing.
  std::vector<char> buffer(kCapacity, 'x');
  int length = 7;
  EXPECT_EQ(backend.do_getAsyncExecuteResult_CharStr(buffer.data(), kCapacity, length),
            BACKEND_ERR_NOT_LOADED);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(length, 0);
}

// A registration that fails while the listener's poll (200 ms) is inside the
// library: the unload right after it must wait for that poll.
void failedRegistrationWhilePolling() {
  ModuleCaller_Backend& backend = ModuleCaller_Backend::getInstance();
  backend.setBackendFolderPath(CUtf8String(KORVANE_TEST_BACKENDS "/setdir_zero_slow_poll"));
  std::atomic<bool> stop{false};
  Polled polled;
  std::thread listener(pollUntil, std::cref(stop), std::ref(polled));
  // The fake's setDllDirectory returns 0 once a poll is running.
  EXPECT_EQ(backend.loadDll(), BACKEND_ERR_FAILED);
  EXPECT_EQ(backend.unloadDll(), 0);
  // The library is closed and the poll came back from it.
  EXPECT_EQ(backend.do_callAsyncFunction_CharStr("emit", "x", "cb"), BACKEND_ERR_NOT_LOADED);
  // The next load skips the failed registration and opens it again.
  EXPECT_EQ(backend.loadDll(), 0);
  EXPECT_EQ(backend.do_callAsyncFunction_CharStr("emit", "j1", "cb"), 0);
  waitFor([&] { return polled.count.load() > 0; });
  EXPECT_EQ(backend.unloadDll(), 0);
  stop.store(true);
  listener.join();
  EXPECT_EQ(polled.results, std::vector<std::string>{"j1"});
}

TEST(TwoThreadsDeathTest, LoadCallAndUnloadOnOneThreadWhileTheOtherPolls) {
  runInChild(loadCallUnloadWhilePolling);
}

TEST(TwoThreadsDeathTest, FailedRegistrationUnloadsOnlyAfterThePollInFlight) {
  runInChild(failedRegistrationWhilePolling);
}

}  // namespace
