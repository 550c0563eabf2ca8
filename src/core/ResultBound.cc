// The bound on results not done with yet. The counts are atomics; the
// waiting flag is set under the run's waiter lock, so that a count that goes
// down either is seen or wakes the waiter.
#include "ResultBound.h"

#include "GUILog.h"

bool ResultBound::isFull() const {
  return m_nResults.load() >= kMaxResults || m_nBytes.load() > kMaxBytes - kResultCapacity;
}

// The held counts are read second and go down first, so a settle under way
// only makes the queue look longer.
bool ResultBound::readyToPoll() const {
  if (isFull()) return false;
  return m_nResults.load() - m_nHeld.load() <= kLowWaterResults &&
         m_nBytes.load() - m_nHeldBytes.load() <= kLowWaterBytes;
}

void ResultBound::sent(size_t size) {
  m_nBytes.fetch_add(static_cast<int64_t>(size));
  m_nResults.fetch_add(1);
}

std::optional<HeldBack> ResultBound::waitForRoom(bool notice) {
  Waiter& waiter = *m_pWaiter;
  const auto since = Waiter::Clock::now();
  const auto ready = [this] {
    m_bWaiting.store(true);
    return readyToPoll();
  };
  std::optional<HeldBack> what;
  if (!notice) {
    waiter.waitUntil(ready);
  } else if (!waiter.waitUntil(ready, since + m_heldBackNotice)) {
    // Past the time, it is said as soon as a promise holds a result.
    waiter.waitUntil([&ready, this] { return ready() || m_nHeld.load() > 0; });
    if (!waiter.stopped() && !readyToPoll()) {
      what = HeldBack{
          m_nResults.load(), m_nHeld.load(),
          std::chrono::duration_cast<std::chrono::milliseconds>(Waiter::Clock::now() - since)
              .count()};
      logAddon(
          "no room for results for %lld ms: %lld counted, %lld of them held by pending promises",
          static_cast<long long>(what->m_nWaitedMs), static_cast<long long>(what->m_nCounted),
          static_cast<long long>(what->m_nHeld));
    }
  }
  m_bWaiting.store(false);
  return what;
}

void ResultBound::taken(size_t size) noexcept {
  m_nBytes.fetch_sub(static_cast<int64_t>(size));
  m_nResults.fetch_sub(1);
  wakeWaiter(false);
}

// A wait past its notice time looks for a held result too.
void ResultBound::held(size_t size) noexcept {
  m_nHeldBytes.fetch_add(static_cast<int64_t>(size));
  m_nHeld.fetch_add(1);
  wakeWaiter(true);
}

void ResultBound::settled(size_t size) noexcept {
  m_nHeld.fetch_sub(1);
  m_nHeldBytes.fetch_sub(static_cast<int64_t>(size));
  m_nBytes.fetch_sub(static_cast<int64_t>(size));
  m_nResults.fetch_sub(1);
  wakeWaiter(false);
}

// The flag is set before the waiting listener looks at the counts, so
// either it sees this change or it is woken.
void ResultBound::wakeWaiter(bool evenIfFull) noexcept {
  if ((!evenIfFull && !readyToPoll()) || !m_bWaiting.exchange(false)) return;
  m_pWaiter->wake();
}
