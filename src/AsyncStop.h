// The stop made with a callback: StopListenToResult(onStopped) requests the
// stop and queues a round on the worker pool, which waits for the listener's
// acknowledgement and for calls of the JavaScript thread to leave the
// backend, then stops the engine and closes the library. The callbacks run
// on the JavaScript thread once every round of their stop has completed and
// every listener it stopped has had its completion callback.
#pragma once

#include <nan.h>

namespace AsyncStop {

// JavaScript thread, before the first listener: follows the listeners'
// ends and completions.
void watchListeners();

// JavaScript thread: StopListenToResult(onStopped). Joins the stop under
// way, if any.
void stop(v8::Local<v8::Function> onStopped);

// JavaScript thread: blocks until the stop under way has done its backend
// work; what follows is no longer part of it. Its callbacks still run later,
// once the completion callbacks they wait for have run.
void finishPending();

// JavaScript thread, around a call of the backend: a call made while a stop
// is under way reaches the backend before that stop's engine stop, as one
// made just before a blocking stop does. Until the round begins its backend
// work the call holds it back; once it has begun, the call waits for it,
// opens the library again, and one more round stops the engine and closes
// it after the call.
class CallDuringStop {
 public:
  CallDuringStop();
  ~CallDuringStop();
  CallDuringStop(const CallDuringStop&) = delete;
  CallDuringStop& operator=(const CallDuringStop&) = delete;

 private:
  enum class Kind { kNone, kHeld, kAfterRound };
  Kind m_eKind = Kind::kNone;
};

// Exit handlers, any thread: after this returns true no backend work of a
// pending stop runs. A round that has not begun its engine stop never does
// (the exit closes the library, as for any exit); one that has is waited
// for, a bounded time: it may be the very thing the exit cannot end (an
// engine stop that joins the thread calling exit()). False when it is still
// in the backend after that.
bool settleForExit();

// Whether this thread is a round's, inside its engine stop.
bool onRoundThread();

}  // namespace AsyncStop
