// The bound on results sent to the JavaScript thread and not done with yet.
// Its numbers stand here and nowhere else in the code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "Figures.h"
#include "Waiter.h"

// What the listener is held back by, when it has waited long for room.
struct HeldBack {
  int64_t m_nCounted;  // results counted against the bound
  int64_t m_nHeld;     // of them, held by pending promises
  int64_t m_nWaitedMs;
};

// The counts. Written by the listener's pool thread (sent) and the
// JavaScript thread (taken, held, settled); shared with the promises of
// asynchronous result callbacks, which may settle after the listener is gone.
//
// A result counts from its send until its callback has returned, or until
// the promise that callback returned has settled. The listener polls while
// one more result can pass both bounds. Once full, it polls again when what
// is queued or being delivered (the count less the results held by pending
// promises) is down to the low-water marks and there is room again: the
// marks batch the wake-ups behind a slow JavaScript thread, while a result
// held by a promise that never settles takes one place, never the rest.
class ResultBound {
 public:
  static constexpr int64_t kMaxResults = 1024;
  static constexpr int64_t kMaxBytes = 32 * 1048576;
  static constexpr int64_t kLowWaterResults = kMaxResults / 2;
  static constexpr int64_t kLowWaterBytes = kMaxBytes / 2;
  // A wait for room this long while promises hold results is said, once a
  // wait.
  static constexpr std::chrono::milliseconds kHeldBackNotice{5000};

  // `waiter` is the run's: the wait for room is on it, and a stop ends it.
  explicit ResultBound(std::shared_ptr<Waiter> waiter,
                       std::chrono::milliseconds heldBackNotice = kHeldBackNotice)
      : m_pWaiter(std::move(waiter)), m_heldBackNotice(heldBackNotice) {}

  // Whether one more result could pass a bound.
  bool isFull() const;

  // Worker thread, before a result is queued.
  void sent(size_t size);
  // Worker thread, once full: waits until polls may go on, or a stop. With
  // `notice`, a wait that lasts the held-back notice while promises hold
  // results ends there, logged, and gives what holds it back.
  std::optional<HeldBack> waitForRoom(bool notice);

  // JavaScript thread: a result is done with.
  void taken(size_t size) noexcept;
  // JavaScript thread: a result is left to a pending promise; it settled.
  void held(size_t size) noexcept;
  void settled(size_t size) noexcept;

  // JavaScript thread: a delivered result counts against the bound until
  // its callback has returned (or the promise it returned has settled), on
  // every path out of the delivery.
  class Taken {
   public:
    Taken(ResultBound* bound, size_t size) : m_pBound(bound), m_nSize(size) {}
    ~Taken() {
      if (m_pBound != nullptr) m_pBound->taken(m_nSize);
    }
    // A promise holds it now: settled() ends its count.
    void leaveToPromise() { m_pBound = nullptr; }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

   private:
    ResultBound* m_pBound;
    size_t m_nSize;
  };

 private:
  bool readyToPoll() const;
  // After a count changed: wakes a waiting listener that may poll now (or,
  // evenIfFull, that may look for a held result).
  void wakeWaiter(bool evenIfFull) noexcept;

  const std::shared_ptr<Waiter> m_pWaiter;
  const std::chrono::milliseconds m_heldBackNotice;
  std::atomic<int64_t> m_nResults{0};
  std::atomic<int64_t> m_nBytes{0};
  std::atomic<int64_t> m_nHeld{0};
  std::atomic<int64_t> m_nHeldBytes{0};
  // Set by the waiting listener before each look at the counts; so a count
  // that goes down either is seen or wakes it.
  std::atomic<bool> m_bWaiting{false};
};
