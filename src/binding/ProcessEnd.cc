// The process's end, every way it can come, while a listener may poll and
// the backend may be open. Each way, and how it ends:
//
// - process.exit(), an uncaught exception or rejection, the natural end
//   (Node's own end): Node runs its AtExit hooks on the JavaScript thread
//   after the application's 'exit' listeners and before it joins its
//   worker pool. atHostEnd stops the listener and waits for it and for a
//   stop's round, so the join finds the pool thread free, and forgets the
//   host's platform, which Node disposes of. Node then calls exit():
//   atExitCall finds nothing live to stop; the backend caller's own exit handler,
//   registered before ours and so run after it, closes the library.
// - A C-level exit() that is not Node's own (a backend's thread, an export,
//   another add-on): no 'exit' listener and no AtExit hook runs. atExitCall
//   marks the exit, so that a JavaScript thread that comes back into our
//   code parks there; stops the listener; lets the host's platform threads
//   finish their tasks (settleHostTasks) before the static destructors run;
//   and bounds the wait for a round inside its engine stop. An exit() on
//   the listener's own thread (inside a poll) or inside a round's engine
//   stop cannot be waited for there: the library is closed and the process
//   ends at once with _exit and its code.
// - A Worker's end: Node runs the environment's cleanup hooks and unloads
//   the module afterwards. atTeardown stops the listener and holds the
//   teardown until every handle of ours on that loop is closed; the module
//   stays mapped for the process's life (NodeAddon.cc).
// - A forked child: it inherits these handlers but none of the threads they
//   would wait for, so they do nothing there (the backend caller's fork
//   check, support/ForkCheck.h).
// - A signal the process sends itself (process.kill): Node runs its AtExit
//   hooks first, expecting the signal to end the process, and forgets them,
//   while most signals let it go on. The host's process._kill is called
//   through killThroughKorvane, inside which atHostEnd does nothing and
//   after which the hook is set again. Where that cannot hold (_kill
//   captured before the first start, or put back after it), the listener
//   ends; when JavaScript runs our code again the process has gone on:
//   jsRunsAgain clears the exit, the log says so, the listener's 'error'
//   (ERR_KORVANE_EXIT_HOOKS) and 'end' follow, and the next start sets the
//   hooks again.
// - A signal from elsewhere that ends the process: no handler of ours runs.
//
// The hooks' order: the backend caller registers its exit handler when it
// is made, which watch() does before it registers atExitCall; C runs exit
// handlers in the reverse order, so ours runs first.
//
// Threads: watch, underWay, jsRunsAgain, atHostEnd, atTeardown and the
// kill wrapper run on a JavaScript thread; atExitCall on whichever thread
// called exit(). The host tasks' meeting is a leaf lock.
#include "ProcessEnd.h"

#include <nan.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "DllCaller.h"
#include "GUILog.h"
#include "core/ExitCall.h"
#include "core/ListenerLife.h"

namespace ProcessEnd {
namespace {

using State = ListenerLife::State;

// --- The host's background task threads at a C-level exit() ---------------
//
// The host's platform outlives none of the exits it makes itself, but on an
// exit() made by anyone else its worker threads run on while the static
// destructors delete what their tasks use (V8's ArrayBuffer sweeper then
// calls a freed tracing controller). One task that holds its thread, posted
// per worker thread at the lowest priority, shows when all of them hold one
// at once: no other task runs then, and every task queued before ours has
// finished.

// Known to be up: set when the hooks are, cleared when Node's own end
// begins (it disposes of its platform before it calls exit()).
std::atomic<node::MultiIsolatePlatform*> g_pPlatform{nullptr};

// Where the platform's worker threads meet, once per process. Never
// destroyed: a task that comes late (after a second) still finds it.
struct Meeting {
  std::mutex m_mutex;
  std::condition_variable m_wake;
  int m_nArrived = 0;
  bool m_bOver = false;
};

class HoldThread : public v8::Task {
 public:
  explicit HoldThread(Meeting& meeting) : m_meeting(meeting) {}
  void Run() override {
    std::unique_lock<std::mutex> lock(m_meeting.m_mutex);
    ++m_meeting.m_nArrived;
    m_meeting.m_wake.notify_all();
    m_meeting.m_wake.wait(lock, [this] { return m_meeting.m_bOver; });
  }

 private:
  Meeting& m_meeting;
};

void postHold(node::MultiIsolatePlatform* platform, Meeting& meeting) {
  auto task = std::make_unique<HoldThread>(meeting);
#if V8_MAJOR_VERSION >= 13
  platform->PostTaskOnWorkerThread(v8::TaskPriority::kBestEffort, std::move(task));
#else
  platform->CallLowPriorityTaskOnWorkerThread(std::move(task));
#endif
}

// Waits at most a second until every worker thread of the platform is idle
// at once, so that every task queued before has finished.
void settleHostTasks() {
  node::MultiIsolatePlatform* platform = g_pPlatform.exchange(nullptr);
  if (platform == nullptr) return;
  // Node's count includes the thread that schedules delayed tasks, which
  // runs none itself (4 workers are reported as 5 on every supported line).
  const int workers = std::max(1, platform->NumberOfWorkerThreads() - 1);
  static Meeting* const st_pMeeting = new Meeting;
  Meeting& meeting = *st_pMeeting;
  try {
    for (int i = 0; i < workers; ++i) postHold(platform, meeting);
  } catch (...) {
    // Fewer tasks than threads: the wait below runs out after its second.
  }
  std::unique_lock<std::mutex> lock(meeting.m_mutex);
  meeting.m_wake.wait_for(lock, std::chrono::seconds(1),
                          [&] { return meeting.m_nArrived >= workers; });
  // Released at once: a host destructor that joins these threads must not
  // find them held.
  meeting.m_bOver = true;
  meeting.m_wake.notify_all();
}

// --- A signal to this very process ------------------------------------------
//
// The host's process.kill() calls process._kill(), whose native side runs
// the environment's AtExit hooks whenever the signal goes to this process,
// sends it, and forgets the hooks: one added again inside the hook is lost.
// So _kill is called through killThroughKorvane, which adds the hook again
// once the host's returns.

node::Environment* g_pEnv = nullptr;
// Inside the host's _kill, and whether the hook ran there.
int g_nInKill = 0;
bool g_bHookRan = false;
// Never destroyed: a Worker's isolate is gone before the static destructors
// run.
Nan::Global<v8::Function>* g_pHostKill = nullptr;
Nan::Global<v8::Function>* g_pWrapper = nullptr;
// The host's exit hooks ran and the process went on: the next start sets
// them again.
bool g_bWatchAgain = false;

void atHostEnd(void*);

// The pid and the signal are converted here, before the hook is told it
// runs inside a kill, as the host converts them: code that a conversion
// runs (a valueOf that calls process.exit(), say) then runs outside it.
void killThroughKorvane(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  int32_t pid = 0;
  int32_t signal = 0;
  const v8::Local<v8::Context> context = Nan::GetCurrentContext();
  if (!info[0]->Int32Value(context).To(&pid) || !info[1]->Int32Value(context).To(&signal)) {
    return;  // the conversion's exception stays pending for the caller
  }
  v8::Local<v8::Value> argv[] = {Nan::New(pid), Nan::New(signal)};
  ++g_nInKill;
  const Nan::MaybeLocal<v8::Value> result = Nan::Call(Nan::New(*g_pHostKill), info.This(), 2, argv);
  --g_nInKill;
  if (g_nInKill == 0 && g_bHookRan) {
    g_bHookRan = false;
    node::AtExit(g_pEnv, atHostEnd, nullptr);
    try {
      logAddon("a signal to this process ran the exit hooks: set again, the listener goes on");
    } catch (...) {
      // Nothing crosses into JavaScript.
    }
  }
  // A throw of the host's _kill stays pending for its caller.
  v8::Local<v8::Value> value;
  if (result.ToLocal(&value)) info.GetReturnValue().Set(value);
}

// Routes process._kill through killThroughKorvane, unless it already is.
void watchSelfSignals() {
  Nan::HandleScope scope;
  Nan::TryCatch tryCatch;
  v8::Local<v8::Value> process;
  v8::Local<v8::Value> current;
  if (!Nan::Get(Nan::GetCurrentContext()->Global(), Nan::New("process").ToLocalChecked())
           .ToLocal(&process) ||
      !process->IsObject() ||
      !Nan::Get(process.As<v8::Object>(), Nan::New("_kill").ToLocalChecked()).ToLocal(&current) ||
      !current->IsFunction()) {
    logAddon("cannot watch signals to this process: one ends the listener");
    return;
  }
  if (g_pWrapper != nullptr && Nan::New(*g_pWrapper)->StrictEquals(current)) return;
  v8::Local<v8::Function> wrapper;
  if (!Nan::GetFunction(Nan::New<v8::FunctionTemplate>(killThroughKorvane)).ToLocal(&wrapper)) {
    logAddon("cannot watch signals to this process: one ends the listener");
    return;
  }
  wrapper->SetName(current.As<v8::Function>()->GetName().As<v8::String>());
  if (g_pHostKill == nullptr) {
    g_pHostKill = new Nan::Global<v8::Function>(current.As<v8::Function>());
    g_pWrapper = new Nan::Global<v8::Function>(wrapper);
  } else {
    // Put back by the application: what it put back is the host's now.
    g_pHostKill->Reset(current.As<v8::Function>());
    g_pWrapper->Reset(wrapper);
  }
  if (!Nan::Set(process.As<v8::Object>(), Nan::New("_kill").ToLocalChecked(), wrapper)
           .FromMaybe(false)) {
    logAddon("cannot watch signals to this process: one ends the listener");
  }
}

// --- The hooks --------------------------------------------------------------

// Node's AtExit. Inside killThroughKorvane nothing of ours changes.
bool inForkedChild() { return ModuleCaller_Backend::getInstance().inForkedChild(); }

void atHostEnd(void*) {
  if (inForkedChild()) return;
  if (g_nInKill > 0) {
    g_bHookRan = true;
    return;
  }
  g_pPlatform.store(nullptr);
  ListenerLife& life = ListenerLife::get();
  life.stopForHostEnding();
  life.awaitRounds();
}

// Among the exit handlers of every C-level exit().
void atExitCall(int status, void*) {
  if (inForkedChild()) return;
  ExitCall::run(ListenerLife::get(), status, settleHostTasks);
}

// Environment teardown (a Worker that ends): the host keeps its loop
// turning until done is called.
void atTeardown(void*, void (*done)(void*), void* doneArg) {
  ListenerLife& life = ListenerLife::get();
  life.deferTeardown([done, doneArg] { done(doneArg); });
  if (!life.teardownPending()) return;
  life.requestStop();
  logAddon("stopping the listener at teardown");
}

}  // namespace

void watch() {
  static bool st_bWatching = false;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  node::Environment* env = node::GetCurrentEnvironment(isolate->GetCurrentContext());
  if (st_bWatching) {
    if (!g_bWatchAgain) return;
    g_bWatchAgain = false;
    if (env == nullptr) return;
    g_pPlatform.store(node::GetMultiIsolatePlatform(env));
    g_pEnv = env;
    node::AtExit(env, atHostEnd, nullptr);
    watchSelfSignals();
    return;
  }
  st_bWatching = true;
  (void)ModuleCaller_Backend::getInstance();
  if (on_exit(atExitCall, nullptr) != 0) logAddon("cannot watch exit calls");
  // The handle is leaked on purpose: the hook is wanted for the whole life
  // of the environment, and dropping it at process exit would reach an
  // environment that is already gone.
  (void)node::AddEnvironmentCleanupHook(isolate, atTeardown, nullptr).release();
  if (env == nullptr) {
    logAddon("cannot watch process exit");
    return;
  }
  g_pPlatform.store(node::GetMultiIsolatePlatform(env));
  g_pEnv = env;
  node::AtExit(env, atHostEnd, nullptr);
  watchSelfSignals();
}

// Node sets process._exiting before its 'exit' listeners run, on every path.
bool underWay() {
  if (ListenerLife::get().exitCallUnderWay()) return true;
  Nan::HandleScope scope;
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

void jsRunsAgain() {
  ListenerLife& life = ListenerLife::get();
  if (life.state() != State::kHostEnding || !life.resumeAfterHostEnding()) return;
  g_bWatchAgain = true;
  try {
    logAddon(
        "the exit hooks ran and the process went on (a signal to itself that Korvane did not "
        "see): the listener ended, the next start sets the hooks again");
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
}

}  // namespace ProcessEnd
