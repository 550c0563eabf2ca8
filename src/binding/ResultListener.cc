// The result listener's host side. Execute runs on its pool thread; the
// delivery, the completion, the constructor and the destructor on the
// JavaScript thread.
#include "ResultListener.h"

#include <algorithm>
#include <new>
#include <utility>

#include "HostLoop.h"
#include "ProcessEnd.h"
#include "Reports.h"
#include "core/BlockPool.h"
#include "core/PollLoop.h"

namespace {

// External strings are old-space objects that only a full collection frees,
// and V8 starts one for external memory only 64 MiB above the last: each
// time half the pool more of them is alive than after the last collection
// that freed any, V8 is told of moderate memory pressure, which starts its
// marking; it has the other half's time to finish.
constexpr int64_t kAliveBytesPerHint = BlockPool::kCapBytes / 2;
// A result text that an asynchronous callback kept across a turn has
// outlived the young generation, and V8 lets such garbage grow far before it
// collects it. After this many bytes of them, it is told so.
constexpr size_t kHeldBytesPerHint = 64 * 1048576;

// Bytes of this thread's external strings not yet disposed of, and the
// level of the next hint. The thread of an isolate makes and disposes of
// its strings.
thread_local int64_t t_nAliveBytes = 0;
thread_local int64_t t_nHintAt = kAliveBytesPerHint;

// A pool block as the text of an external string. V8 disposes of it when the
// string goes, on the isolate's thread.
class PooledText final : public v8::String::ExternalOneByteStringResource {
 public:
  PooledText(v8::Isolate* isolate, char* data, size_t size, int blockClass)
      : m_pIsolate(isolate), m_pData(data), m_nSize(size), m_nBlockClass(blockClass) {}
  const char* data() const override { return m_pData; }
  size_t length() const override { return m_nSize; }
  // Told to V8 once the string exists; a string that could not be made is
  // disposed of at once, untold.
  void accounted() {
    m_bAccounted = true;
    m_pIsolate->AdjustAmountOfExternalAllocatedMemory(static_cast<int64_t>(m_nSize));
    t_nAliveBytes += static_cast<int64_t>(m_nSize);
    if (t_nAliveBytes >= t_nHintAt) {
      t_nHintAt = t_nAliveBytes + kAliveBytesPerHint;
      m_pIsolate->MemoryPressureNotification(v8::MemoryPressureLevel::kModerate);
    }
  }
  void Dispose() override {
    if (m_bAccounted) {
      m_pIsolate->AdjustAmountOfExternalAllocatedMemory(-static_cast<int64_t>(m_nSize));
      t_nAliveBytes -= static_cast<int64_t>(m_nSize);
      t_nHintAt = std::min(t_nHintAt, t_nAliveBytes + kAliveBytesPerHint);
    }
    BlockPool::get().give(m_pData, m_nBlockClass);
    delete this;
  }

 private:
  v8::Isolate* m_pIsolate;
  char* m_pData;
  size_t m_nSize;
  int m_nBlockClass;
  bool m_bAccounted = false;
};

// The host string of a result: an external one takes the block over (V8
// gives it back to the pool when the string goes); any other is a copy,
// one-byte for ASCII. Empty when V8 could not make it.
Nan::MaybeLocal<v8::String> toString(ResultText& text) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  if (text.poolWasFull()) isolate->MemoryPressureNotification(v8::MemoryPressureLevel::kModerate);
  const char* data = text.data() != nullptr ? text.data() : "";
  const int size = static_cast<int>(text.size());
  if (text.external()) {
    int blockClass = -1;
    const size_t bytes = text.size();
    char* block = text.takeBlock(blockClass);
    auto* resource = new (std::nothrow) PooledText(isolate, block, bytes, blockClass);
    if (resource == nullptr) {
      Nan::MaybeLocal<v8::String> copy =
          v8::String::NewFromOneByte(isolate, reinterpret_cast<const uint8_t*>(block),
                                     v8::NewStringType::kNormal, static_cast<int>(bytes));
      BlockPool::get().give(block, blockClass);
      return copy;
    }
    // The resource owns the block from here, whatever V8 makes of it.
    Nan::MaybeLocal<v8::String> string = Nan::New<v8::String>(resource);
    if (!string.IsEmpty()) resource->accounted();
    return string;
  }
  if (text.ascii()) {
    return v8::String::NewFromOneByte(isolate, reinterpret_cast<const uint8_t*>(data),
                                      v8::NewStringType::kNormal, size);
  }
  return Nan::New<v8::String>(data, size);
}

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

// JavaScript thread: when a result callback returned a pending promise, the
// result stays counted until it settles (a rejection is passed on, to be
// reported as it would have been). Whether the result was left to it.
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

class ContinuouslyResultListener : public Nan::AsyncWorker {
 public:
  ContinuouslyResultListener(std::unique_ptr<Nan::Callback> complete,
                             std::unique_ptr<Nan::Callback> progress,
                             std::unique_ptr<Nan::Callback> fault, int32_t intervalMs,
                             std::unique_ptr<Signal> wake,
                             std::shared_ptr<ContinuouslyResultListener*> slot,
                             std::shared_ptr<ListenRun> run)
      : Nan::AsyncWorker(complete.release(), "korvane:ResultListener"),
        m_pSlot(std::move(slot)),
        m_pProgressCallback(std::move(progress)),
        m_pFaultCallback(std::move(fault)),
        m_pWake(std::move(wake)),
        m_loop(ListenerLife::get(), std::move(run), intervalMs, m_pFaultCallback != nullptr,
               *m_pWake) {
    *m_pSlot = this;
  }
  // JavaScript thread. The wake-up's handle closes after this; it calls
  // nothing of ours from here on.
  ~ContinuouslyResultListener() override { *m_pSlot = nullptr; }

  // Worker thread.
  void Execute() override { m_loop.run(); }

  // JavaScript thread, after Execute: the results still queued go first.
  void WorkComplete() override {
    m_bWorkDone = true;
    deliver();
  }

  // JavaScript thread, after WorkComplete: the object goes once the
  // completion has run.
  void Destroy() override {
    m_bDestroyWanted = true;
    if (m_bCompleted) delete this;
  }

  // JavaScript thread: the completion callback, with no arguments.
  void HandleOKCallback() override {
    ListenerLife& life = ListenerLife::get();
    life.parkIfExiting();
    // Whatever way the callback ends, a stop waiting for it learns of it.
    struct Completed {
      ListenerLife& life;
      const std::shared_ptr<ListenRun>& run;
      ~Completed() {
        try {
          life.completed(run);
        } catch (...) {
          // Nothing leaves a host callback.
        }
      }
    } const completed{life, m_loop.listenRun()};
    if (callback == nullptr || callback->IsEmpty() || life.teardownPending()) return;
    Nan::HandleScope scope;
    callback->Call(0, nullptr, async_resource);
  }

  // JavaScript thread: one turn of delivery; the results left for a later
  // turn wake the loop again, and the completion follows the last of them.
  void deliver() {
    ProcessEnd::jsRunsAgain();
    try {
      if (m_loop.deliverTurn([this](Block& block) { deliverBlock(block); })) return;
      if (m_bWorkDone && !m_bCompleted) complete();
    } catch (...) {
      // Nothing leaves a host callback; what is left goes in a later turn.
      m_pWake->send();
    }
  }

 private:
  void deliverBlock(Block& block) {
    const ListenerLife& life = ListenerLife::get();
    life.parkIfExiting();
    if (block.m_pFault != nullptr) {
      if (m_pFaultCallback->IsEmpty() || life.teardownPending()) return;
      Nan::HandleScope scope;
      v8::Local<v8::Value> argv[] = {Reports::toObject(*block.m_pFault)};
      (void)m_pFaultCallback->Call(1, argv, async_resource);
      return;
    }
    ResultText& result = block.m_text;
    const size_t size = result.size();
    const std::shared_ptr<ResultBound>& bound = m_loop.bound();
    ResultBound::Taken taken(bound.get(), size);
    if (m_pProgressCallback->IsEmpty() || life.teardownPending()) return;
    Nan::HandleScope scope;
    v8::Local<v8::String> text;
    if (!toString(result).ToLocal(&text)) return;
    v8::Local<v8::Value> argv[] = {text};
    v8::Local<v8::Value> returned;
    if (!m_pProgressCallback->Call(1, argv, async_resource).ToLocal(&returned)) return;
    if (holdUntilSettled(returned, bound, size)) taken.leaveToPromise();
  }

  void complete() {
    m_bCompleted = true;
    Nan::AsyncWorker::WorkComplete();
    if (m_bDestroyWanted) delete this;
  }

  // Where the wake-up finds this listener.
  const std::shared_ptr<ContinuouslyResultListener*> m_pSlot;
  std::unique_ptr<Nan::Callback> m_pProgressCallback;
  std::unique_ptr<Nan::Callback> m_pFaultCallback;  // null: faults are not told
  // Made and destroyed on the JavaScript thread; destroyed before the loop
  // is, and its handle closed by the host after that.
  std::unique_ptr<Signal> m_pWake;
  PollLoop m_loop;
  // JavaScript thread only.
  bool m_bWorkDone = false;
  bool m_bCompleted = false;
  bool m_bDestroyWanted = false;
};

}  // namespace

bool startListener(int32_t intervalMs, std::unique_ptr<Nan::Callback> onResult,
                   std::unique_ptr<Nan::Callback> onComplete,
                   std::unique_ptr<Nan::Callback> onFault) {
  ListenerLife& life = ListenerLife::get();
  std::shared_ptr<ListenRun> run = life.newRun();
  // The wake-up finds the listener through this slot: the signal is made
  // before the listener it wakes.
  auto slot = std::make_shared<ContinuouslyResultListener*>(nullptr);
  std::unique_ptr<Signal> wake = hostLoop().newSignal([slot] {
    if (*slot != nullptr) (*slot)->deliver();
  });
  if (wake == nullptr) return false;
  auto* listener =
      new ContinuouslyResultListener(std::move(onComplete), std::move(onResult), std::move(onFault),
                                     intervalMs, std::move(wake), slot, run);
  life.beginRun(run);
  Nan::AsyncQueueWorker(listener);
  return true;
}
