// The state that the listener, the stops and the process's end share: the
// listen state, the live listener, an exit under way, the pause's wake-up,
// what of ours is still on the host's loop, and the listeners whose
// completion callback is still to come. The only owner of it; the other
// rooms call these functions.
//
// Lock order, for the whole module: the backend caller's m_mutex, then its
// m_callsMutex, then the log's lock (always the innermost). The pause lock
// here, the stop's lock (AsyncStop), the listener's queue (ResultListener),
// the last failed load (BackendReport) and the exit's meeting (HostTasks)
// are leaves: never held with another lock of ours, nor during a backend
// export or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

enum EListenState : int32_t {
  eListenIdle = 0,           // no listener runs, or it acknowledged a stop
  eListenRunning = 1,        // the listener keeps polling
  eListenStopRequested = 2,  // the listener must finish
};

namespace ListenState {

// Any thread.
EListenState state();
bool running();
// JavaScript thread, just before a listener is queued: it runs from now on.
void listenerQueued();
// The listener's pool thread, as the last act of its run.
void listenerEnded();
// Queued and not yet at the end of its run.
bool listening();

// Any thread: the listener must finish; cuts its pause and its wait for
// room short.
void requestStop();
// JavaScript thread: requests a stop; when none is queued or running, the
// state is idle again at once. Whether one was.
bool askToStop();
// JavaScript thread: requests a stop and waits in 30 ms steps, the first
// before the first look, for the listener to acknowledge it. At once when
// none is queued or running. Parks when an exit on another thread let it go.
void stopAndWait();
// Exit handlers, any thread: the same in 1 ms steps. False when none ran.
bool stopForExit();

// The listener's pool thread: waits up to `ms`, or until a stop. Only
// listenerEnded and requestStop end it early.
void pause(int32_t ms);
// The listener's pool thread: waits until `ready(arg)` or a stop. `ready`
// reads only atomics; wake() is what makes it look again.
void waitFor(bool (*ready)(const void*), const void* arg);
// Any thread: a waiting listener looks at its condition again.
void wake();

// True on the pool thread while it runs a listener.
void enterListenerThread();
void leaveListenerThread();
bool onListenerThread();

// Set by the first exit handler of a C-level exit(), on whatever thread.
void beginExit();
bool exitUnderWay();
// A JavaScript thread that finds an exit running on another thread waits
// here for the process to end rather than run on beside the exit handlers,
// which destroy the host's statics; it can then never reach its own natural
// end and call exit() at once with the other.
[[noreturn]] void awaitTheExit();
inline void parkIfExiting() {
  if (exitUnderWay()) awaitTheExit();
}

// JavaScript thread: listener objects and stop rounds on the host's loop,
// and an environment teardown that waits for them all.
void onLoopAdded();
void onLoopRemoved();
// The host's continuation of the teardown; called at once when nothing is
// on the loop, else once the last of it is gone.
void deferTeardown(void (*done)(void*), void* arg);
bool teardownPending();

// JavaScript thread: listeners whose completion callback has not run yet.
// The list is never destroyed: an exit on another thread runs the static
// destructors while the JavaScript thread may still be in a completion.
void awaitCompletion(const void* listener);
const std::vector<const void*>& awaitingCompletion();
// Forgets it and tells the observer.
void completed(const void* listener);
// Makes room for one more without throwing later.
void reserveCompletion();

// Set once by the stop room: told when a listener ends (its pool thread)
// and when one has had its completion callback (JavaScript thread).
void observe(void (*ended)(), void (*completed)(const void* listener));

}  // namespace ListenState
