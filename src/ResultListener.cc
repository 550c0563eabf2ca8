// The result listener. Execute runs on its pool thread; the result and
// completion callbacks, the constructor and the destructor on the
// JavaScript thread. The pending counts are its only state the two share.
#include "ResultListener.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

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

class ContinuouslyResultListener : public Nan::AsyncProgressQueueWorker<char> {
 public:
  ContinuouslyResultListener(Nan::Callback* complete, Nan::Callback* progress, int32_t intervalMs)
      : Nan::AsyncProgressQueueWorker<char>(complete),
        m_pProgressCallback(progress),
        m_nIntervalMs(intervalMs) {
    ListenState::onLoopAdded();
  }

  // JavaScript thread, once the host has closed the notification handle.
  ~ContinuouslyResultListener() override { ListenState::onLoopRemoved(); }

  // Worker thread: polls until a stop is requested.
  void Execute(const ExecutionProgress& progress) override {
    ListenState::enterListenerThread();
    // Zeroed: a result without its NUL is read up to the first NUL.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kResultCapacity]());
    if (buffer == nullptr) logAddon("no memory for the result buffer, listener ends");
    while (buffer != nullptr && ListenState::running()) {
      int length = 0;
      int status = -1;
      try {
        if (isFull()) {
          // The results stay in the backend, in their order, until there
          // is room for them.
          waitForRoom();
          continue;
        }
        status = ModuleCaller_Backend::getInstance().do_getAsyncExecuteResult_CharStr(
            buffer.get(), kResultCapacity, length);
        if (status == 0) {
          sendResult(progress, buffer.get(), length);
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

  // JavaScript thread: one result to the result callback.
  void HandleProgressCallback(const char* data, size_t size) override {
    ListenState::parkIfExiting();
    const Taken taken(*this, size);
    if (data == nullptr || m_pProgressCallback->IsEmpty() || ListenState::teardownPending()) {
      return;
    }
    Nan::HandleScope scope;
    v8::Local<v8::String> text;
    if (!Nan::New<v8::String>(data, static_cast<int>(size)).ToLocal(&text)) return;
    v8::Local<v8::Value> argv[] = {text};
    m_pProgressCallback->Call(1, argv, async_resource);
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
  // A result counts against the bound until its callback has returned and
  // its block is about to be freed, on every path out of the delivery.
  class Taken {
   public:
    Taken(ContinuouslyResultListener& owner, size_t size) : m_owner(owner), m_nSize(size) {}
    ~Taken() { m_owner.resultTaken(m_nSize); }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

   private:
    ContinuouslyResultListener& m_owner;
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

  void sendResult(const ExecutionProgress& progress, const char* buffer, int length) {
    // The text may lack its NUL: the precision keeps the log from reading
    // more than a line holds, far short of the buffer's end.
    logAddon("get Result from dll(%d): %.*s", length, kLogMessageMax, buffer);
    int sendLength = length;
    if (length < 0 || length > kResultCapacity) {
      sendLength = static_cast<int>(strnlen(buffer, kResultCapacity));
      logAddon("Result length %d out of range, sending its text of %d bytes", length, sendLength);
    }
    if (sendLength > 0 && buffer[sendLength - 1] == '\0') --sendLength;
    progress.Send(buffer, static_cast<size_t>(sendLength));
    // Counted once queued: the JavaScript thread may take it before this,
    // so a count can dip below zero for a moment.
    m_nPendingBytes.fetch_add(sendLength);
    m_nPendingResults.fetch_add(1);
    logAddon("sent Result to js");
  }

  // So that a later result without its NUL never reads as this one's tail.
  static void clearResult(char* buffer, int length) {
    size_t used = strnlen(buffer, kResultCapacity);
    if (length > 0 && length <= kResultCapacity) used = std::max<size_t>(used, length);
    std::memset(buffer, 0, std::min<size_t>(used + 1, kResultCapacity));
  }

  // Whether one more result could pass a bound.
  bool isFull() const {
    return m_nPendingResults.load() >= kMaxPendingResults ||
           m_nPendingBytes.load() > kMaxPendingBytes - kResultCapacity;
  }

  bool atLowWater() const {
    return m_nPendingResults.load() <= kLowWaterResults && m_nPendingBytes.load() <= kLowWaterBytes;
  }

  // Worker thread: waits as the pause does, so that whatever cuts a pause
  // short (a stop, an exit, a Worker's teardown) cuts this wait short too.
  // The flag is set under the pause's lock before the first look at the
  // counts.
  void waitForRoom() {
    ListenState::waitFor(
        [](const void* self) {
          auto* listener = static_cast<const ContinuouslyResultListener*>(self);
          listener->m_bWaitingForRoom.store(true);
          return listener->atLowWater();
        },
        this);
    m_bWaitingForRoom.store(false);
  }

  // JavaScript thread. The flag is set before the waiting listener looks
  // at the counts, so either it sees this decrement or it is woken.
  void resultTaken(size_t size) noexcept {
    m_nPendingBytes.fetch_sub(static_cast<int64_t>(size));
    m_nPendingResults.fetch_sub(1);
    if (!atLowWater() || !m_bWaitingForRoom.exchange(false)) return;
    try {
      ListenState::wake();
    } catch (...) {
      // A lock that fails leaves the listener to its next wake-up.
    }
  }

  std::unique_ptr<Nan::Callback> m_pProgressCallback;
  int32_t m_nIntervalMs;
  std::atomic<int64_t> m_nPendingResults{0};
  std::atomic<int64_t> m_nPendingBytes{0};
  mutable std::atomic<bool> m_bWaitingForRoom{false};
};

}  // namespace

void startListener(int32_t intervalMs, Nan::Callback* onResult, Nan::Callback* onComplete) {
  std::unique_ptr<Nan::Callback> result(onResult);
  std::unique_ptr<Nan::Callback> complete(onComplete);
  ListenState::reserveCompletion();
  auto* listener = new ContinuouslyResultListener(complete.release(), result.release(), intervalMs);
  ListenState::awaitCompletion(listener);
  ListenState::listenerQueued();
  Nan::AsyncQueueWorker(listener);
}
