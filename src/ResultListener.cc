// The result listener. Execute runs on its pool thread; the delivery, the
// completion, the constructor and the destructor on the JavaScript thread.
// The queue of results and the bound's counts are what the two share.
#include "ResultListener.h"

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
#include "ListenerLife.h"
#include "OneListener.h"
#include "PollBuffer.h"
#include "ResultBound.h"
#include "ResultText.h"

namespace {

// One turn of delivery gives the loop back after this long or this many
// results, whichever comes first, and goes on in a later turn, so that the
// host's timers and I/O keep their place (docs/benchmark.md has the
// measurements behind the figures).
constexpr auto kTurnBudget = std::chrono::milliseconds(3);
constexpr int kTurnMaxResults = 1000;

// A wake-up of the JavaScript thread costs its waker about as much as a log
// line. Results that a backend hands out poll after poll share one: a result
// that follows another from a poll that took less than kQuickPoll is held
// for the next poll, at most this many, this long. A lone result is woken
// at once. A held result waits for the next poll, so a backend whose quick
// polls turn into a blocking one delays it by that poll.
constexpr int kHeldMax = 64;
constexpr auto kHeldFor = std::chrono::microseconds(100);
constexpr auto kQuickPoll = std::chrono::microseconds(50);

class ContinuouslyResultListener : public Nan::AsyncWorker {
 public:
  ContinuouslyResultListener(Nan::Callback* complete, Nan::Callback* progress, Nan::Callback* fault,
                             int32_t intervalMs, std::shared_ptr<ListenRun> run)
      : Nan::AsyncWorker(complete, "korvane:ResultListener"),
        m_pRun(std::move(run)),
        m_pProgressCallback(progress),
        m_pFaultCallback(fault),
        m_nIntervalMs(intervalMs),
        m_pBound(std::make_shared<ResultBound>()) {
    uv_async_init(Nan::GetCurrentEventLoop(), &m_async, onWakeUp);
    m_async.data = this;
    ListenerLife::get().onLoopAdded();
  }

  // JavaScript thread, once the host has closed the wake-up handle.
  ~ContinuouslyResultListener() override { ListenerLife::get().onLoopRemoved(); }

  // Worker thread: polls until a stop is requested.
  void Execute() override {
    ListenerLife& life = ListenerLife::get();
    ListenerLife::enterListenerThread();
    std::unique_ptr<PollBuffer> buffer(new (std::nothrow) PollBuffer);
    if (buffer != nullptr && buffer->data() == nullptr) buffer.reset();
    if (buffer == nullptr) logAddon("no memory for the result buffer, listener ends");
    // Whether this stretch of waiting for room has been told already.
    bool heldBackTold = false;
    while (buffer != nullptr && life.running()) {
      int length = 0;
      int status = -1;
      try {
        if (m_pBound->isFull()) {
          // The results stay in the backend, in their order, until there
          // is room for them.
          wakeForHeld();
          if (const auto what = m_pBound->waitForRoom(!heldBackTold)) {
            heldBackTold = true;
            tellHeldBack(*what);
          }
          continue;
        }
        heldBackTold = false;
        if (m_pFaultCallback != nullptr) ModuleCaller_Backend::clearFault();
        const auto polled = std::chrono::steady_clock::now();
        status = ModuleCaller_Backend::getInstance().do_getAsyncExecuteResult_CharStr(
            buffer->data(), kResultCapacity, length);
        // A result right after another, from a poll that came back at once.
        m_bInBurst = m_bLastPollGaveResult && status == 0 &&
                     std::chrono::steady_clock::now() - polled < kQuickPoll;
        m_bLastPollGaveResult = status == 0;
        if (m_pFaultCallback != nullptr) noteFault(status);
        if (status == 0) {
          sendResult(*buffer, length);
        } else {
          wakeForHeld();
          life.pause(m_nIntervalMs);
        }
      } catch (...) {
        // Out of memory for a log line or a result: nothing may leave a
        // pool thread, so wait and poll again.
        wakeForHeld();
        life.pause(m_nIntervalMs);
      }
      if (status == 0) buffer->clearAfter(length);
    }
    wakeForHeld();
    buffer.reset();
    ListenerLife::leaveListenerThread();
    OneListener::release();
    life.runEnded(*m_pRun);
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
    const ListenerLife& life = ListenerLife::get();
    life.parkIfExiting();
    const Completed completed(m_pRun);
    if (callback == nullptr || callback->IsEmpty() || life.teardownPending()) return;
    Nan::HandleScope scope;
    callback->Call(0, nullptr, async_resource);
  }

 private:
  // A result's text, or a fault of the polls to report.
  struct Block {
    ResultText m_text;
    std::unique_ptr<BackendReport> m_pFault;
  };

  // A result counts against the bound until its callback has returned (or
  // the promise it returned has settled), on every path out of the delivery.
  class Taken {
   public:
    Taken(ResultBound* bound, size_t size) : m_pBound(bound), m_nSize(size) {}
    ~Taken() {
      if (m_pBound != nullptr) m_pBound->taken(m_nSize);
    }
    void leaveToPromise() { m_pBound = nullptr; }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

   private:
    ResultBound* m_pBound;
    size_t m_nSize;
  };

  // A stop waiting for this listener's completion callback learns that it
  // has run (or was left out), whatever way the callback ends.
  class Completed {
   public:
    explicit Completed(const std::shared_ptr<ListenRun>& run) : m_pRun(run) {}
    ~Completed() {
      try {
        ListenerLife::get().completed(m_pRun);
      } catch (...) {
        // Nothing leaves a host callback.
      }
    }
    Completed(const Completed&) = delete;
    Completed& operator=(const Completed&) = delete;

   private:
    const std::shared_ptr<ListenRun>& m_pRun;
  };

  static void onWakeUp(uv_async_t* handle) {
    static_cast<ContinuouslyResultListener*>(handle->data)->deliver();
  }

  // Worker thread, after queueing: wakes the JavaScript thread unless a
  // delivery is already scheduled or running, which takes what is queued.
  void wakeDelivery() {
    m_nHeld = 0;
    if (!m_bDeliveryScheduled.exchange(true)) uv_async_send(&m_async);
  }

  // Worker thread, after queueing a result: within a burst the wake-up waits
  // for the next poll, so that the burst's results share one; it goes out
  // when a poll finds nothing or was slow, at kHeldMax results, kHeldFor
  // after the first, and before any wait.
  void wakeForResult() {
    if (m_bDeliveryScheduled.load()) {
      // A delivery is scheduled or running and takes it.
      m_nHeld = 0;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (m_nHeld == 0) m_tFirstHeld = now;
    ++m_nHeld;
    if (!m_bInBurst || m_nHeld >= kHeldMax || now - m_tFirstHeld >= kHeldFor) wakeDelivery();
  }

  // Worker thread: the wake-up of results held back, if any.
  void wakeForHeld() {
    if (m_nHeld > 0) wakeDelivery();
  }

  // JavaScript thread: all that was queued at once, for one lock a batch.
  // An empty queue ends the delivery: the flag is cleared first, then the
  // queue read once more, so that a result queued in between (its poller
  // saw the flag still set and sent no wake-up) is delivered now.
  bool takeQueued() {
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_batch.swap(m_queue);
    }
    if (!m_batch.empty()) return true;
    m_bDeliveryScheduled.store(false);
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_batch.swap(m_queue);
    }
    if (m_batch.empty()) return false;
    // Delivering again; a wake-up sent meanwhile finds the queue empty.
    m_bDeliveryScheduled.store(true);
    return true;
  }

  // JavaScript thread: one turn of delivery. The results left for a later
  // turn wake the loop again; the completion follows the last of them.
  void deliver() {
    try {
      const auto until = std::chrono::steady_clock::now() + kTurnBudget;
      for (int count = 0;; ++count) {
        if (m_batch.empty() && !takeQueued()) break;
        if (count == kTurnMaxResults || std::chrono::steady_clock::now() >= until) {
          // Still delivering: the flag stays set.
          uv_async_send(&m_async);
          return;
        }
        Block block = std::move(m_batch.front());
        m_batch.pop_front();
        if (block.m_pFault != nullptr) {
          deliverFault(*block.m_pFault);
        } else {
          deliverOne(block.m_text);
        }
      }
      if (m_bWorkDone && !m_bCompleted) complete();
    } catch (...) {
      // Nothing leaves a host callback; what is left goes in a later turn.
      m_bDeliveryScheduled.store(true);
      uv_async_send(&m_async);
    }
  }

  // JavaScript thread: one result to the result callback.
  void deliverOne(ResultText& result) {
    const ListenerLife& life = ListenerLife::get();
    life.parkIfExiting();
    const size_t size = result.size();
    Taken taken(m_pBound.get(), size);
    if (m_pProgressCallback->IsEmpty() || life.teardownPending()) return;
    Nan::HandleScope scope;
    v8::Local<v8::String> text;
    if (!result.toString().ToLocal(&text)) return;
    v8::Local<v8::Value> argv[] = {text};
    v8::Local<v8::Value> returned;
    if (!m_pProgressCallback->Call(1, argv, async_resource).ToLocal(&returned)) return;
    if (holdUntilSettled(returned, m_pBound, size)) taken.leaveToPromise();
  }

  // JavaScript thread: one fault of the polls to the fault callback.
  void deliverFault(const BackendReport& report) {
    const ListenerLife& life = ListenerLife::get();
    life.parkIfExiting();
    if (m_pFaultCallback->IsEmpty() || life.teardownPending()) return;
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {BackendReports::toObject(report)};
    (void)m_pFaultCallback->Call(1, argv, async_resource);
  }

  // Worker thread: a failed poll of the add-on's own is told once per
  // cause; a poll that reached the backend ends the cause.
  void noteFault(int status) {
    const char* code = BackendReports::codeOfPoll(status, ModuleCaller_Backend::lastFault());
    const bool same = code == nullptr || m_pLastFaultCode == nullptr
                          ? code == m_pLastFaultCode
                          : std::strcmp(code, m_pLastFaultCode) == 0;
    if (same) return;
    BackendReport report = BackendReports::ofPoll(status, ModuleCaller_Backend::lastFault());
    m_pLastFaultCode = report.code;
    if (report.code == nullptr) return;
    Block block;
    block.m_pFault = std::make_unique<BackendReport>(std::move(report));
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_queue.push_back(std::move(block));
    }
    wakeDelivery();
  }

  // Worker thread: a long wait for room while promises hold results, told
  // in order with the results as a notice of its own.
  void tellHeldBack(const HeldBack& what) {
    if (m_pFaultCallback == nullptr) return;
    Block block;
    block.m_pFault = std::make_unique<BackendReport>(BackendReports::ofHeldBack(what));
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_queue.push_back(std::move(block));
    }
    wakeDelivery();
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
  void sendResult(PollBuffer& polled, int length) {
    const char* buffer = polled.data();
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
    if (ResultText::mustWait(size)) {
      // What is queued must reach JavaScript before V8 can collect it.
      wakeForHeld();
      ResultText::awaitRoom(size);
    }
    ResultText copy(polled, size);
    // Counted before it is queued: the JavaScript thread can take it only
    // after that.
    m_pBound->sent(size);
    Block block;
    block.m_text = std::move(copy);
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_queue.push_back(std::move(block));
    }
    wakeForResult();
    logAddon("sent Result to js");
  }

  // Shared with the owner while it awaits this listener's completion.
  const std::shared_ptr<ListenRun> m_pRun;
  std::unique_ptr<Nan::Callback> m_pProgressCallback;
  std::unique_ptr<Nan::Callback> m_pFaultCallback;  // null: faults are not told
  // Worker thread only: the cause told last, null once a poll reached the
  // backend.
  const char* m_pLastFaultCode = nullptr;
  int32_t m_nIntervalMs;
  std::shared_ptr<ResultBound> m_pBound;
  uv_async_t m_async;
  // A leaf lock: held only to move one block in or out.
  std::mutex m_queueMutex;
  std::deque<Block> m_queue;
  // Set by the worker thread when it wakes the JavaScript thread, and while
  // the JavaScript thread delivers; cleared by it when it finds the queue
  // empty. While set, a queued result needs no wake-up of its own.
  std::atomic<bool> m_bDeliveryScheduled{false};
  // Worker thread only: results queued without a wake-up yet, since when,
  // whether the last poll gave a result, and whether this one is a burst's.
  int m_nHeld = 0;
  std::chrono::steady_clock::time_point m_tFirstHeld;
  bool m_bLastPollGaveResult = false;
  bool m_bInBurst = false;
  // JavaScript thread only: taken from the queue, not delivered yet; ahead
  // of everything still queued.
  std::deque<Block> m_batch;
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
  ListenerLife& life = ListenerLife::get();
  std::shared_ptr<ListenRun> run = life.newRun();
  auto* listener = new ContinuouslyResultListener(complete.release(), result.release(),
                                                  fault.release(), intervalMs, run);
  life.beginRun(run);
  Nan::AsyncQueueWorker(listener);
}
