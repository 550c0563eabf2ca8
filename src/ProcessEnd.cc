// The process's end. The hooks run on the JavaScript thread (Node's own end,
// a Worker's teardown) or on whatever thread called exit(); they stop the
// listener and settle a stop's round through the listener's owner.
#include "ProcessEnd.h"

#include <nan.h>
#include <stdlib.h>
#include <unistd.h>

#include "DllCaller.h"
#include "GUILog.h"
#include "HostTasks.h"
#include "ListenerLife.h"
#include "SelfSignal.h"

namespace ProcessEnd {
namespace {

// The process that set the hooks. A child that it forks runs them as well,
// on its only thread, but holds none of its listener, stop rounds or host
// threads: waiting there for any of them would never end, or end after the
// longest wait.
pid_t g_watchingPid = 0;
bool inForkedChild() { return getpid() != g_watchingPid; }

// Ends the process here, after the close the exit handlers would have done:
// for an exit whose pool shutdown would join the very thread that exits, or
// one behind a thread that cannot end during the exit.
[[noreturn]] void closeAndEndNow(int status) {
  ModuleCaller_Backend::getInstance().unloadAtExit();
  _exit(status);
}

// Node's own end of the environment (process.exit(), an uncaught exception
// or rejection, the natural end), which it runs before it joins its worker
// pool and disposes of its platform, whatever the application did to its
// 'exit' listeners. The library stays open: the backend caller closes it at
// exit. The host's process.kill() runs it too, for a signal that need not
// end the process: nothing of ours changes then.
void StopListenerAtHostExit(void*) {
  if (inForkedChild() || SelfSignal::ranByKill()) return;
  hostIsEnding();
  ListenerLife& life = ListenerLife::get();
  life.stopForExit();
  life.awaitRounds();
}

// Among the exit handlers of every C-level exit(): a backend's own thread, an
// export or another add-on on the JavaScript thread, a poll on the listener's
// thread, a round's engine stop, and Node's own last step. Registered after
// the backend caller was made, so it runs before the caller closes the
// library, and before the host's pool shutdown, which a polling listener or
// a busy round would hang.
void StopListenerAtExitCall(int status, void*) {
  if (inForkedChild()) return;
  ListenerLife& life = ListenerLife::get();
  life.beginExit();
  if (ListenerLife::onListenerThread()) {
    logAddon("exit(%d) called inside a poll, ending the process here", status);
    life.settleForExit();
    closeAndEndNow(status);
  }
  if (life.onRoundThread()) {
    logAddon("exit(%d) called inside the engine stop, ending the process here", status);
    closeAndEndNow(status);
  }
  life.stopForExit();
  // An exit that is not Node's own: its platform's worker threads would run
  // on while the exit handlers destroy the host's statics.
  settleHostTasks();
  // The backend caller closes the library after this handler: a stop's
  // round must not be in the backend then.
  if (!life.settleForExit()) {
    logAddon("exit(%d) while the engine stop does not end, ending the process here", status);
    closeAndEndNow(status);
  }
}

// Environment teardown (a Worker that ends): the host unloads this file
// afterwards, so the listener must be over and its handle closed first. The
// host keeps its loop turning until done is called.
void StopListenerAtTeardown(void*, void (*done)(void*), void* doneArg) {
  ListenerLife& life = ListenerLife::get();
  life.deferTeardown(done, doneArg);
  if (!life.teardownPending()) return;
  life.requestStop();
  logAddon("stopping the listener at teardown");
}

}  // namespace

void watch() {
  static bool st_bWatching = false;
  if (st_bWatching) return;
  st_bWatching = true;
  g_watchingPid = getpid();
  (void)ModuleCaller_Backend::getInstance();
  if (on_exit(StopListenerAtExitCall, nullptr) != 0) logAddon("cannot watch exit calls");
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  rememberHostPlatform(isolate);
  // The handle is leaked on purpose: the hook is wanted for the whole life
  // of the environment, and dropping it at process exit would reach an
  // environment that is already gone.
  (void)node::AddEnvironmentCleanupHook(isolate, StopListenerAtTeardown, nullptr).release();
  node::Environment* env = node::GetCurrentEnvironment(isolate->GetCurrentContext());
  if (env != nullptr) {
    node::AtExit(env, StopListenerAtHostExit, nullptr);
    SelfSignal::watch(env, StopListenerAtHostExit);
  } else {
    logAddon("cannot watch process exit");
  }
}

// Node sets process._exiting before its 'exit' listeners run, on every path.
bool underWay() {
  if (ListenerLife::get().exitUnderWay()) return true;
  Nan::TryCatch tryCatch;
  v8::Local<v8::Value> process;
  v8::Local<v8::Value> exiting;
  return Nan::Get(Nan::GetCurrentContext()->Global(), Nan::New("process").ToLocalChecked())
             .ToLocal(&process) &&
         process->IsObject() &&
         Nan::Get(process.As<v8::Object>(), Nan::New("_exiting").ToLocalChecked())
             .ToLocal(&exiting) &&
         exiting->IsTrue();
}

}  // namespace ProcessEnd
