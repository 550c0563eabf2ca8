// A wait that one thread makes and other threads end: wake() makes it look
// again, stop() ends it and every later one. A listener's run has one; its
// pause, its wait for room in the bound and its wait for a block of the
// pool are all on it, so that a stop ends whichever is under way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class Waiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Until `ready()` or a stop. `ready` runs under the waiter's lock: it may
  // set a flag that tells wakers to call wake(), and read atomics.
  template <typename Ready>
  void waitUntil(Ready ready) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this, &ready] { return stopped() || ready(); });
  }
  // The same until `deadline` at most: false when the deadline came first.
  template <typename Ready>
  bool waitUntil(Ready ready, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_until(lock, deadline, [this, &ready] { return stopped() || ready(); });
  }
  // A pause of `ms`, cut short by a stop only.
  void pauseFor(std::chrono::milliseconds ms) {
    if (ms.count() <= 0) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, ms, [this] { return stopped(); });
  }

  // Any thread. The lock is taken so that a waiter between its look and its
  // sleep cannot miss the change the caller made before.
  void wake() noexcept { notify(); }
  void stop() noexcept {
    m_bStopped.store(true);
    notify();
  }
  bool stopped() const noexcept { return m_bStopped.load(); }

 private:
  void notify() noexcept {
    try {
      std::lock_guard<std::mutex> lock(m_mutex);
    } catch (...) {
      // A lock that fails leaves the waiter to its deadline or next look.
    }
    m_cv.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::atomic<bool> m_bStopped{false};
};
