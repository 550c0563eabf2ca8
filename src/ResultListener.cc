// The result listener. Execute runs on its pool thread; the delivery, the
// completion, the constructor and the destructor on the JavaScript thread.
// The queue of results and the bound's counts are what the two share.
#include "ResultListener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "BackendReport.h"
#include "DllCaller.h"
#include "GUILog.h"
#include "ListenState.h"

namespace {

constexpr int kResultCapacity = 1048576;

// Results sent to the JavaScript thread and not taken by it yet. The
// listener polls only while one more result cannot pass either bound, and
// once it waits, polls again when JavaScript has taken them down to half.
constexpr int64_t kMaxPendingResults = 1024;
constexpr int64_t kMaxPendingBytes = 32 * 1048576;
constexpr int64_t kLowWaterResults = kMaxPendingResults / 2;
constexpr int64_t kLowWaterBytes = kMaxPendingBytes / 2;

// One turn of delivery gives the loop back after this long or this many
// results, whichever comes first, and goes on in a later turn: 5 ms leaves
// two thirds of a 60 Hz frame to a UI host's own work even when the machine
// is busy and the turn is preempted, and a turn of quick callbacks still
// carries up to the count (a turn costs a few microseconds).
constexpr auto kTurnBudget = std::chrono::milliseconds(5);
constexpr int kTurnMaxResults = 1000;

// The bound's counts. Shared with the promises of asynchronous result
// callbacks, which may settle after the listener is gone.
class Bound {
 public:
  // Whether one more result could pass a bound.
  bool isFull() const {
    return m_nResults.load() >= kMaxPendingResults ||
           m_nBytes.load() > kMaxPendingBytes - kResultCapacity;
  }

  bool atLowWater() const {
    return m_nResults.load() <= kLowWaterResults && m_nBytes.load() <= kLowWaterBytes;
  }

  // Worker thread, once a result is queued.
  void sent(size_t size) {
    m_nBytes.fetch_add(static_cast<int64_t>(size));
    m_nResults.fetch_add(1);
  }

  // Worker thread: waits as the pause does, so that whatever cuts a pause
  // short (a stop, an exit, a Worker's teardown) cuts this wait short too.
  // The flag is set under the pause's lock before the first look at the
  // counts.
  void waitForRoom() {
    ListenState::waitFor(
        [](const void* self) {
          auto* bound = static_cast<const Bound*>(self);
          bound->m_bWaiting.store(true);
          return bound->atLowWater();
        },
        this);
    m_bWaiting.store(false);
  }

  // JavaScript thread. The flag is set before the waiting listener looks
  // at the counts, so either it sees this decrement or it is woken.
  void taken(size_t size) noexcept {
    m_nBytes.fetch_sub(static_cast<int64_t>(size));
    m_nResults.fetch_sub(1);
    if (!atLowWater() || !m_bWaiting.exchange(false)) return;
    try {
      ListenState::wake();
    } catch (...) {
      // A lock that fails leaves the listener to its next wake-up.
    }
  }

 private:
  std::atomic<int64_t> m_nResults{0};
  std::atomic<int64_t> m_nBytes{0};
  mutable std::atomic<bool> m_bWaiting{false};
};

// A result that an asynchronous callback is still working on: it counts
// against the bound until the callback's promise settles.
struct HeldResult {
  std::shared_ptr<Bound> m_pBound;
  size_t m_nSize;
};

// A result text that an asynchronous callback kept across a turn has
// outlived the young generation, and V8 lets such garbage grow far before it
// collects it. After this many bytes of them, it is told so.
constexpr size_t kHeldBytesPerHint = 64 * 1048576;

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

// JavaScript thread: whether the result was left to the promise.
bool holdUntilSettled(v8::Local<v8::Value> value, const std::shared_ptr<Bound>& bound,
                      size_t size) {
  if (!value->IsPromise()) return false;
  const v8::Local<v8::Promise> promise = value.As<v8::Promise>();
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

class ContinuouslyResultListener : public Nan::AsyncWorker {
 public:
  ContinuouslyResultListener(Nan::Callback* complete, Nan::Callback* progress, Nan::Callback* fault,
                             int32_t intervalMs)
      : Nan::AsyncWorker(complete, "korvane:ResultListener"),
        m_pProgressCallback(progress),
        m_pFaultCallback(fault),
        m_nIntervalMs(intervalMs),
        m_pBound(std::make_shared<Bound>()) {
    uv_async_init(Nan::GetCurrentEventLoop(), &m_async, onWakeUp);
    m_async.data = this;
    ListenState::onLoopAdded();
  }

  // JavaScript thread, once the host has closed the wake-up handle.
  ~ContinuouslyResultListener() override { ListenState::onLoopRemoved(); }

  // Worker thread: polls until a stop is requested.
  void Execute() override {
    ListenState::enterListenerThread();
    // Zeroed: a result without its NUL is read up to the first NUL.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kResultCapacity]());
    if (buffer == nullptr) logAddon("no memory for the result buffer, listener ends");
    while (buffer != nullptr && ListenState::running()) {
      int length = 0;
      int status = -1;
      try {
        if (m_pBound->isFull()) {
          // The results stay in the backend, in their order, until there
          // is room for them.
          m_pBound->waitForRoom();
          continue;
        }
        if (m_pFaultCallback != nullptr) ModuleCaller_Backend::clearFault();
        status = ModuleCaller_Backend::getInstance().do_getAsyncExecuteResult_CharStr(
            buffer.get(), kResultCapacity, length);
        if (m_pFaultCallback != nullptr) noteFault(status);
        if (status == 0) {
          sendResult(buffer.get(), length);
        } else {
          ListenState::pause(m_nIntervalMs);
        }
      } catch (...) {
        // Out of memory for a log line or a result: nothing may leave a
        // pool thread, so wait and poll again.
        ListenState::pause(m_nIntervalMs);
      }
      if (status == 0) clearResult(buffer.get(), length);
    }
    buffer.reset();
    ListenState::leaveListenerThread();
    ListenState::listenerEnded();
  }

  // JavaScript thread, after Execute: the results still queued go first.
  void WorkComplete() override {
    m_bWorkDone = true;
    deliver();
  }

  // JavaScript thread, after WorkComplete: the object goes once the
  // completion has run and the wake-up handle is closed.
  void Destroy() override {
    m_bDestroyWanted = true;
    if (m_bCompleted) close();
  }

  // JavaScript thread: the completion callback, with no arguments.
  void HandleOKCallback() override {
    ListenState::parkIfExiting();
    const Completed completed(this);
    if (callback == nullptr || callback->IsEmpty() || ListenState::teardownPending()) return;
    Nan::HandleScope scope;
    callback->Call(0, nullptr, async_resource);
  }

 private:
  // A result's text, or a fault of the polls to report.
  struct Block {
    std::unique_ptr<char[]> m_pText;
    size_t m_nSize = 0;
    std::unique_ptr<BackendReport> m_pFault;
  };

  // A result counts against the bound until its callback has returned (or
  // the promise it returned has settled), on every path out of the delivery.
  class Taken {
   public:
    Taken(Bound* bound, size_t size) : m_pBound(bound), m_nSize(size) {}
    ~Taken() {
      if (m_pBound != nullptr) m_pBound->taken(m_nSize);
    }
    void leaveToPromise() { m_pBound = nullptr; }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

   private:
    Bound* m_pBound;
    size_t m_nSize;
  };

  // A stop waiting for this listener's completion callback learns that it
  // has run (or was left out), whatever way the callback ends.
  class Completed {
   public:
    explicit Completed(const void* listener) : m_pListener(listener) {}
    ~Completed() {
      try {
        ListenState::completed(m_pListener);
      } catch (...) {
        // Nothing leaves a host callback.
      }
    }
    Completed(const Completed&) = delete;
    Completed& operator=(const Completed&) = delete;

   private:
    const void* m_pListener;
  };

  static void onWakeUp(uv_async_t* handle) {
    static_cast<ContinuouslyResultListener*>(handle->data)->deliver();
  }

  // JavaScript thread: one turn of delivery. The results left for a later
  // turn wake the loop again; the completion follows the last of them.
  void deliver() {
    try {
      const auto until = std::chrono::steady_clock::now() + kTurnBudget;
      for (int count = 0;; ++count) {
        Block block;
        {
          std::lock_guard<std::mutex> lock(m_queueMutex);
          if (m_queue.empty()) break;
          if (count == kTurnMaxResults || std::chrono::steady_clock::now() >= until) {
            uv_async_send(&m_async);
            return;
          }
          block = std::move(m_queue.front());
          m_queue.pop_front();
        }
        if (block.m_pFault != nullptr) {
          deliverFault(*block.m_pFault);
        } else {
          deliverOne(block.m_pText.get(), block.m_nSize);
        }
      }
      if (m_bWorkDone && !m_bCompleted) complete();
    } catch (...) {
      // Nothing leaves a host callback; what is left goes in a later turn.
      uv_async_send(&m_async);
    }
  }

  // JavaScript thread: one result to the result callback.
  void deliverOne(const char* data, size_t size) {
    ListenState::parkIfExiting();
    Taken taken(m_pBound.get(), size);
    if (m_pProgressCallback->IsEmpty() || ListenState::teardownPending()) return;
    Nan::HandleScope scope;
    v8::Local<v8::String> text;
    if (!Nan::New<v8::String>(data, static_cast<int>(size)).ToLocal(&text)) return;
    v8::Local<v8::Value> argv[] = {text};
    v8::Local<v8::Value> returned;
    if (!m_pProgressCallback->Call(1, argv, async_resource).ToLocal(&returned)) return;
    if (holdUntilSettled(returned, m_pBound, size)) taken.leaveToPromise();
  }

  // JavaScript thread: one fault of the polls to the fault callback.
  void deliverFault(const BackendReport& report) {
    ListenState::parkIfExiting();
    if (m_pFaultCallback->IsEmpty() || ListenState::teardownPending()) return;
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {BackendReports::toObject(report)};
    (void)m_pFaultCallback->Call(1, argv, async_resource);
  }

  // Worker thread: a failed poll of the add-on's own is told once per
  // cause; a poll that reached the backend ends the cause.
  void noteFault(int status) {
    BackendReport report = BackendReports::ofPoll(status, ModuleCaller_Backend::lastFault());
    const bool same = report.code == nullptr || m_pLastFaultCode == nullptr
                          ? report.code == m_pLastFaultCode
                          : std::strcmp(report.code, m_pLastFaultCode) == 0;
    if (same) return;
    m_pLastFaultCode = report.code;
    if (report.code == nullptr) return;
    Block block;
    block.m_pFault = std::make_unique<BackendReport>(std::move(report));
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_queue.push_back(std::move(block));
    }
    uv_async_send(&m_async);
  }

  void complete() {
    m_bCompleted = true;
    Nan::AsyncWorker::WorkComplete();
    if (m_bDestroyWanted) close();
  }

  void close() {
    uv_close(reinterpret_cast<uv_handle_t*>(&m_async), [](uv_handle_t* handle) {
      delete static_cast<ContinuouslyResultListener*>(handle->data);
    });
  }

  // Worker thread.
  void sendResult(const char* buffer, int length) {
    // The text may lack its NUL: the precision keeps the log from reading
    // more than a line holds, far short of the buffer's end.
    logAddon("get Result from dll(%d): %.*s", length, kLogMessageMax, buffer);
    int sendLength = length;
    if (length < 0 || length > kResultCapacity) {
      sendLength = static_cast<int>(strnlen(buffer, kResultCapacity));
      logAddon("Result length %d out of range, sending its text of %d bytes", length, sendLength);
    }
    if (sendLength > 0 && buffer[sendLength - 1] == '\0') --sendLength;
    const size_t size = static_cast<size_t>(sendLength);
    std::unique_ptr<char[]> copy(new char[size > 0 ? size : 1]);
    std::memcpy(copy.get(), buffer, size);
    // Counted before it is queued: the JavaScript thread can take it only
    // after that.
    m_pBound->sent(size);
    Block block;
    block.m_pText = std::move(copy);
    block.m_nSize = size;
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_queue.push_back(std::move(block));
    }
    uv_async_send(&m_async);
    logAddon("sent Result to js");
  }

  // So that a later result without its NUL never reads as this one's tail.
  static void clearResult(char* buffer, int length) {
    size_t used = strnlen(buffer, kResultCapacity);
    if (length > 0 && length <= kResultCapacity) used = std::max<size_t>(used, length);
    std::memset(buffer, 0, std::min<size_t>(used + 1, kResultCapacity));
  }

  std::unique_ptr<Nan::Callback> m_pProgressCallback;
  std::unique_ptr<Nan::Callback> m_pFaultCallback;  // null: faults are not told
  // Worker thread only: the cause told last, null once a poll reached the
  // backend.
  const char* m_pLastFaultCode = nullptr;
  int32_t m_nIntervalMs;
  std::shared_ptr<Bound> m_pBound;
  uv_async_t m_async;
  // A leaf lock: held only to move one block in or out.
  std::mutex m_queueMutex;
  std::deque<Block> m_queue;
  // JavaScript thread only.
  bool m_bWorkDone = false;
  bool m_bCompleted = false;
  bool m_bDestroyWanted = false;
};

}  // namespace

void startListener(int32_t intervalMs, Nan::Callback* onResult, Nan::Callback* onComplete,
                   Nan::Callback* onFault) {
  std::unique_ptr<Nan::Callback> result(onResult);
  std::unique_ptr<Nan::Callback> complete(onComplete);
  std::unique_ptr<Nan::Callback> fault(onFault);
  ListenState::reserveCompletion();
  auto* listener = new ContinuouslyResultListener(complete.release(), result.release(),
                                                  fault.release(), intervalMs);
  ListenState::awaitCompletion(listener);
  ListenState::listenerQueued();
  Nan::AsyncQueueWorker(listener);
}
