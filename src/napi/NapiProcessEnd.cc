// The process's end under the Node-API binding, every way it can come,
// while a listener may poll and the backend may be open. Node-API has no
// hook that runs before Node's own end joins the host's worker pool, so
// each listener polls on a thread of its own (core/ListenerThreads.h),
// which nothing of the host waits for. Each way, and how it ends:
//
// - process.exit(), an uncaught exception, a C-level exit() from any
//   thread: no hook of ours runs until the exit handlers (Bun's
//   quick_exit(): its handlers, with the same steps). atExitCall marks
//   the exit, so that a JavaScript thread that comes back into our code
//   parks there; stops the listener and joins its thread; and bounds the
//   wait for a round inside its engine stop. The backend caller's own exit
//   handler, registered before ours and so run after it, closes the
//   library. An exit() on the listener's own thread (inside a poll) or
//   inside a round's engine stop cannot be waited for there: the library is
//   closed and the process ends at once with _exit and its code.
// - The natural end, and a Worker's end: the environment's cleanup hooks
//   run. atTeardown stops the listener and holds the teardown until every
//   handle of ours on that loop is closed, its thread joined by then; the
//   module stays mapped for the process's life (support/KeepMapped.h).
// - A forked child: it inherits the exit handler but none of the threads it
//   would wait for, so it does nothing there.
// - A signal: this binding has no hook that a signal runs, so one the
//   process survives leaves the listener polling, and one that ends it
//   runs no handler of ours.
#include "NapiProcessEnd.h"

#include <stdlib.h>

#include <thread>

#include "DllCaller.h"
#include "GUILog.h"
#include "core/ExitCall.h"
#include "core/ListenerLife.h"
#include "core/ListenerThreads.h"

namespace NapiProcessEnd {
namespace {

std::thread::id g_jsThread;

bool inForkedChild() { return ModuleCaller_Backend::getInstance().inForkedChild(); }

// On the JavaScript thread the exit is mostly Node's own (process.exit(),
// an uncaught exception), which waits for a stop's round to finish its
// work, as the NAN build's exit hook does; unless it comes from inside a
// call that holds that round back.
void atExitCall(int status, void*) {
  if (inForkedChild()) return;
  ListenerLife& life = ListenerLife::get();
  ExitCall::run(life, status, [&life] {
    ListenerThreads::get().joinAll();
    if (std::this_thread::get_id() == g_jsThread && !ListenerLife::CallGate::holdsARoundHere()) {
      life.awaitRounds();
    }
  });
}

// Deno (2.9) frees an async cleanup hook's handle itself once the hook has
// run, without waiting for its removal: a removal would free it twice.
bool g_bHostFreesHook = false;

// Both marks: an application that defines a global of that name on Node
// must not leave Node's teardown waiting for good.
bool isDeno(napi_env env) {
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value versions = nullptr;
  bool has = false;
  bool ok = napi_get_global(env, &global) == napi_ok &&
            napi_has_named_property(env, global, "Deno", &has) == napi_ok && has &&
            napi_get_named_property(env, global, "process", &process) == napi_ok &&
            napi_get_named_property(env, process, "versions", &versions) == napi_ok;
  napi_value deno = nullptr;
  napi_valuetype type = napi_undefined;
  ok = ok && napi_get_named_property(env, versions, "deno", &deno) == napi_ok &&
       napi_typeof(env, deno, &type) == napi_ok && type == napi_string;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    (void)napi_get_and_clear_last_exception(env, &ignored);
  }
  return ok;
}

// Bun ends the process with quick_exit(), after its 'exit' event, which
// runs no exit handler but those of at_quick_exit: the same steps there,
// then the close the backend caller's own exit handler would have made.
void atQuickExit() {
  if (inForkedChild()) return;
  atExitCall(-1, nullptr);
  ModuleCaller_Backend::getInstance().unloadAtExit();
}

// The host keeps the environment's loop turning until the handle is
// removed.
void atTeardown(napi_async_cleanup_hook_handle handle, void*) {
  ListenerLife& life = ListenerLife::get();
  life.deferTeardown([handle] {
    if (!g_bHostFreesHook) (void)napi_remove_async_cleanup_hook(handle);
  });
  if (!life.teardownPending()) return;
  life.requestStop();
  logAddon("stopping the listener at teardown");
  // A host that does not wait for the hook's removal goes on to its end at
  // once: the listener's end is waited for here, so that it is over before
  // the exit handlers, on every run.
  if (g_bHostFreesHook) life.endRunning();
}

}  // namespace

void watch(napi_env env) {
  static bool st_bWatching = false;
  if (st_bWatching) return;
  st_bWatching = true;
  g_jsThread = std::this_thread::get_id();
  (void)ModuleCaller_Backend::getInstance();
  if (on_exit(atExitCall, nullptr) != 0 || at_quick_exit(atQuickExit) != 0) {
    logAddon("cannot watch exit calls");
  }
  g_bHostFreesHook = isDeno(env);
  if (napi_add_async_cleanup_hook(env, atTeardown, nullptr, nullptr) != napi_ok) {
    logAddon("cannot watch process exit");
  }
}

// Node sets process._exiting before its 'exit' listeners run, on every
// path; a host without it has none.
bool underWay(napi_env env) {
  if (ListenerLife::get().exitCallUnderWay()) return true;
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value exiting = nullptr;
  bool value = false;
  napi_valuetype type = napi_undefined;
  const bool found = napi_get_global(env, &global) == napi_ok &&
                     napi_get_named_property(env, global, "process", &process) == napi_ok &&
                     napi_typeof(env, process, &type) == napi_ok && type == napi_object &&
                     napi_get_named_property(env, process, "_exiting", &exiting) == napi_ok &&
                     napi_get_value_bool(env, exiting, &value) == napi_ok;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    (void)napi_get_and_clear_last_exception(env, &ignored);
  }
  return found && value;
}

}  // namespace NapiProcessEnd
