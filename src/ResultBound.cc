// The bound on results not done with yet, and the hold of asynchronous
// result callbacks. The counts are atomics; the waiting flag pairs with the
// owner's lock (ListenerLife) so that a count that goes down either is seen
// or wakes the waiter.
#include "ResultBound.h"

#include "GUILog.h"
#include "ListenerLife.h"

namespace {

// A result text that an asynchronous callback kept across a turn has
// outlived the young generation, and V8 lets such garbage grow far before it
// collects it. After this many bytes of them, it is told so.
constexpr size_t kHeldBytesPerHint = 64 * 1048576;

// A result that an asynchronous callback is still working on.
struct HeldResult {
  std::shared_ptr<ResultBound> m_pBound;
  size_t m_nSize;
};

// JavaScript thread: the promise of a result callback has settled.
void releaseHeld(const v8::FunctionCallbackInfo<v8::Value>& info, bool rejected) {
  std::unique_ptr<HeldResult> held(
      static_cast<HeldResult*>(info.Data().As<v8::External>()->Value()));
  held->m_pBound->settled(held->m_nSize);
  static size_t st_nHeldBytes = 0;
  st_nHeldBytes += held->m_nSize;
  if (st_nHeldBytes >= kHeldBytesPerHint) {
    st_nHeldBytes = 0;
    info.GetIsolate()->MemoryPressureNotification(v8::MemoryPressureLevel::kModerate);
  }
  // The rejection goes on, to be reported as it would have been.
  if (rejected) info.GetIsolate()->ThrowException(info[0]);
}

void onHeldFulfilled(const v8::FunctionCallbackInfo<v8::Value>& info) { releaseHeld(info, false); }
void onHeldRejected(const v8::FunctionCallbackInfo<v8::Value>& info) { releaseHeld(info, true); }

}  // namespace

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

// The flag is set under the owner's lock before each look at the counts.
std::optional<HeldBack> ResultBound::waitForRoom(bool notice) {
  ListenerLife& life = ListenerLife::get();
  const auto since = std::chrono::steady_clock::now();
  const auto ready = [this] {
    m_bWaiting.store(true);
    return readyToPoll();
  };
  std::optional<HeldBack> what;
  if (!notice) {
    life.waitUntil(ready);
  } else if (!life.waitUntil(ready, since + kHeldBackNotice)) {
    // Past the time, it is said as soon as a promise holds a result.
    life.waitUntil([&ready, this] { return ready() || m_nHeld.load() > 0; });
    if (life.running() && !readyToPoll()) {
      what = HeldBack{m_nResults.load(), m_nHeld.load(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - since)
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
  try {
    ListenerLife::get().wake();
  } catch (...) {
    // A lock that fails leaves the listener to its next look.
  }
}

bool holdUntilSettled(v8::Local<v8::Value> returned, const std::shared_ptr<ResultBound>& bound,
                      size_t size) {
  if (!returned->IsPromise()) return false;
  const v8::Local<v8::Promise> promise = returned.As<v8::Promise>();
  if (promise->State() != v8::Promise::kPending) return false;
  auto held = std::make_unique<HeldResult>(HeldResult{bound, size});
  const v8::Local<v8::Context> context = Nan::GetCurrentContext();
  const v8::Local<v8::External> data = Nan::New<v8::External>(held.get());
  v8::Local<v8::Function> fulfilled;
  v8::Local<v8::Function> rejected;
  v8::Local<v8::Promise> chained;
  if (!v8::Function::New(context, onHeldFulfilled, data).ToLocal(&fulfilled) ||
      !v8::Function::New(context, onHeldRejected, data).ToLocal(&rejected) ||
      !promise->Then(context, fulfilled, rejected).ToLocal(&chained)) {
    return false;
  }
  (void)held.release();
  bound->held(size);
  return true;
}
