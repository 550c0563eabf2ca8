// The bound on results not taken yet, and the hold of asynchronous result
// callbacks. The counts are atomics; the waiting flag pairs with the owner's
// lock (ListenerLife) so that a decrement either is seen or wakes the waiter.
#include "ResultBound.h"

#include "ListenerLife.h"

namespace {

constexpr int64_t kMaxPendingResults = 1024;
constexpr int64_t kMaxPendingBytes = 32 * 1048576;
constexpr int64_t kLowWaterResults = kMaxPendingResults / 2;
constexpr int64_t kLowWaterBytes = kMaxPendingBytes / 2;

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
  held->m_pBound->taken(held->m_nSize);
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
  return m_nResults.load() >= kMaxPendingResults ||
         m_nBytes.load() > kMaxPendingBytes - kResultCapacity;
}

bool ResultBound::atLowWater() const {
  return m_nResults.load() <= kLowWaterResults && m_nBytes.load() <= kLowWaterBytes;
}

void ResultBound::sent(size_t size) {
  m_nBytes.fetch_add(static_cast<int64_t>(size));
  m_nResults.fetch_add(1);
}

// The flag is set under the owner's lock before the first look at the
// counts.
void ResultBound::waitForRoom() {
  ListenerLife::get().waitUntil([this] {
    m_bWaiting.store(true);
    return atLowWater();
  });
  m_bWaiting.store(false);
}

// The flag is set before the waiting listener looks at the counts, so
// either it sees this decrement or it is woken.
void ResultBound::taken(size_t size) noexcept {
  m_nBytes.fetch_sub(static_cast<int64_t>(size));
  m_nResults.fetch_sub(1);
  if (!atLowWater() || !m_bWaiting.exchange(false)) return;
  try {
    ListenerLife::get().wake();
  } catch (...) {
    // A lock that fails leaves the listener to its next wake-up.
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
  return true;
}
