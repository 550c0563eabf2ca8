// Helpers of the core's unit tests: a host whose signals the test fires by
// hand, a gate, and a way to know that a thread sleeps in a wait of a given
// object, so that a test can act only once the wait has begun instead of
// sleeping and hoping.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/HostPort.h"
#include "core/ListenerLife.h"

namespace korvane_test {

inline pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in a futex wait on an address
// inside [object, object + size): a condition variable or a mutex that is a
// member of the object. The kernel tells a thread's syscall only while it is
// blocked ("running" otherwise), so a positive answer means the thread has
// looked at its condition and gone to sleep after every change made before
// the call.
inline bool AsleepOn(pid_t tid, const void* object, size_t size) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string first;
  if (!(in >> number >> first)) return false;
  if (number != SYS_futex) return false;
  const uintptr_t address = std::strtoull(first.c_str(), nullptr, 16);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(object);
  return address >= begin && address < begin + size;
}

// Waits until thread `tid` sleeps on `object`; false after a deadline that
// only a hung or faulty wait reaches.
template <typename T>
bool AwaitAsleepOn(pid_t tid, const T& object) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!AsleepOn(tid, &object, sizeof(T))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The same for any thread of this process other than the caller, for a
// thread the code under test starts itself.
template <typename T>
bool AwaitAnyAsleepOn(const T& object) {
  const pid_t self = ThisThreadId();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      const pid_t tid = std::atoi(entry.path().filename().c_str());
      if (tid != self && AsleepOn(tid, &object, sizeof(T))) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Opened once by one thread; any number of threads wait for it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bOpen = true;
    m_cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_bOpen; });
  }
  bool isOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bOpen;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bOpen = false;
};

// A host whose signals are recorded and fired by the test on its own thread.
// What a signal's sender touches is shared, so a round's thread may finish
// its send after the test has fired and destroyed the signal.
class FakeHost : public HostPort {
 public:
  struct Slot {
    std::function<void()> onSignal;
    int sends = 0;           // under the host's mutex
    bool destroyed = false;  // under the host's mutex
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Slot>> slots;
  };

  class FakeSignal : public Signal {
   public:
    FakeSignal(std::shared_ptr<Shared> shared, std::shared_ptr<Slot> slot)
        : m_pShared(std::move(shared)), m_pSlot(std::move(slot)) {}
    ~FakeSignal() override {
      std::lock_guard<std::mutex> lock(m_pShared->mutex);
      m_pSlot->destroyed = true;
    }
    void send() noexcept override {
      const std::shared_ptr<Shared> shared = m_pShared;
      std::lock_guard<std::mutex> lock(shared->mutex);
      ++m_pSlot->sends;
      shared->cv.notify_all();
    }

   private:
    const std::shared_ptr<Shared> m_pShared;
    const std::shared_ptr<Slot> m_pSlot;
  };

  std::unique_ptr<Signal> newSignal(std::function<void()> onSignal) override {
    if (m_bRefuse) return nullptr;
    auto slot = std::make_shared<Slot>();
    slot->onSignal = std::move(onSignal);
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    m_pShared->slots.push_back(slot);
    return std::make_unique<FakeSignal>(m_pShared, slot);
  }

  // The host cannot make signals from now on.
  void refuseSignals() { m_bRefuse = true; }

  size_t signalCount() {
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    return m_pShared->slots.size();
  }
  int sends(size_t index) {
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    return m_pShared->slots.at(index)->sends;
  }
  // Waits until signal `index` exists and was sent at least `count` times;
  // a failure after a deadline that only a lost send reaches.
  bool awaitSent(size_t index, int count = 1) {
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    const bool sent = m_pShared->cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return index < m_pShared->slots.size() && m_pShared->slots[index]->sends >= count;
    });
    if (!sent) ADD_FAILURE() << "signal " << index << " was not sent " << count << " times";
    return sent;
  }
  // Runs signal `index`'s work here, as the host's loop would after a send.
  void fire(size_t index) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> lock(m_pShared->mutex);
      slot = m_pShared->slots.at(index);
      ASSERT_FALSE(slot->destroyed) << "signal " << index << " fired after it was destroyed";
      ASSERT_GT(slot->sends, 0) << "signal " << index << " fired before it was sent";
    }
    slot->onSignal();
  }
  bool destroyed(size_t index) {
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    return m_pShared->slots.at(index)->destroyed;
  }

 private:
  const std::shared_ptr<Shared> m_pShared = std::make_shared<Shared>();
  bool m_bRefuse = false;
};

// Stands in for a run's poll loop: waits for the run's stop, then (once
// `release` is open, when held) ends the run as the loop's last act does.
class FakeRunThread {
 public:
  FakeRunThread(ListenerLife& life, std::shared_ptr<ListenRun> run, bool held = false)
      : m_pRun(std::move(run)), m_bHeld(held) {
    m_thread = std::thread([this, &life] {
      // A stop that never comes is a failure, not a hang.
      m_pRun->m_pWaiter->waitUntil([] { return false; },
                                   Waiter::Clock::now() + std::chrono::seconds(20));
      if (!m_pRun->m_pWaiter->stopped()) ADD_FAILURE() << "the run's waiter was never stopped";
      if (m_bHeld) m_release.wait();
      life.runEnded(*m_pRun);
    });
  }
  ~FakeRunThread() {
    m_release.open();
    if (m_thread.joinable()) m_thread.join();
  }
  FakeRunThread(const FakeRunThread&) = delete;
  FakeRunThread& operator=(const FakeRunThread&) = delete;

  void release() { m_release.open(); }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  const std::shared_ptr<ListenRun> m_pRun;
  const bool m_bHeld;
  Gate m_release;
  std::thread m_thread;
};

}  // namespace korvane_test
