// The bound on results sent to the JavaScript thread and not taken by it
// yet: at most 1,024 results or 32 MiB. A result counts until its callback
// has returned, or until the promise that callback returned has settled.
#pragma once

#include <nan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// The listener's result buffer: the largest result there is.
constexpr int kResultCapacity = 1048576;

// The counts. Written by the listener's pool thread (sent) and the
// JavaScript thread (taken); shared with the promises of asynchronous
// result callbacks, which may settle after the listener is gone.
class ResultBound {
 public:
  // Whether one more result could pass a bound.
  bool isFull() const;
  // Polls go on from here, once full.
  bool atLowWater() const;

  // Worker thread, before a result is queued.
  void sent(size_t size);
  // Worker thread: waits as the listener's pause does, so that whatever cuts
  // a pause short (a stop, an exit, a Worker's teardown) cuts this short too.
  void waitForRoom();
  // JavaScript thread.
  void taken(size_t size) noexcept;

 private:
  std::atomic<int64_t> m_nResults{0};
  std::atomic<int64_t> m_nBytes{0};
  mutable std::atomic<bool> m_bWaiting{false};
};

// JavaScript thread: when a result callback returned a pending promise, the
// result stays counted until it settles (a rejection is passed on, to be
// reported as it would have been). Whether the result was left to it.
bool holdUntilSettled(v8::Local<v8::Value> returned, const std::shared_ptr<ResultBound>& bound,
                      size_t size);
