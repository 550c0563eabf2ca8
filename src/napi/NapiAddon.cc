// The Node-API module's entry: the same exports, in the same order, as the
// NAN module's (NodeAddon.cc). It serves the first environment that loads
// it; the listener's state is the process's, on that one JavaScript thread.
#include <node_api.h>

#include <string>

#include "NapiExports.h"
#include "NapiHost.h"
#include "NapiValues.h"
#include "core/Figures.h"
#include "core/OneListener.h"
#include "support/KeepMapped.h"

namespace {

void setFunction(napi_env env, napi_value exports, const char* name, napi_callback function) {
  napi_value made = nullptr;
  if (napi_create_function(env, name, NAPI_AUTO_LENGTH, function, nullptr, &made) != napi_ok) {
    return;
  }
  (void)napi_set_named_property(env, exports, name, made);
}

void setNumber(napi_env env, napi_value object, const char* name, double value) {
  napi_value number = nullptr;
  if (napi_create_double(env, value, &number) != napi_ok) return;
  (void)napi_set_named_property(env, object, name, number);
}

// The figures lib/listener.js works with, from their one home.
void setFigures(napi_env env, napi_value exports) {
  napi_value figures = nullptr;
  if (napi_create_object(env, &figures) != napi_ok) return;
  setNumber(env, figures, "turnMs", static_cast<double>(kTurnBudget.count()));
  setNumber(env, figures, "turnResults", kTurnMaxResults);
  setNumber(env, figures, "maxIntervalMs", kMaxIntervalMs);
  setNumber(env, figures, "resultCapacity", kResultCapacity);
  (void)napi_set_named_property(env, exports, "Figures", figures);
}

// The listener's state is one JavaScript thread's: another thread's load is
// refused, in the words the NAN build's refusal gets from index.js.
void refuseOtherThread(napi_env env) {
  const std::string message =
      "Korvane.node (" + OneListener::thisCopy() +
      ") is loaded already in this process: by another thread (the main thread, or a Worker). It "
      "loads once per process, and only that first thread can use it. Load korvane in the one "
      "thread where the listener lives, and pass the results to the other threads over a "
      "MessagePort (node:worker_threads).";
  (void)napi_throw_error(env, "ERR_KORVANE_LOADED_ELSEWHERE", message.c_str());
}

napi_value init(napi_env env, napi_value exports) {
  keepMapped(reinterpret_cast<const void*>(&init));
  if (!NapiHost::adopt(env)) {
    refuseOtherThread(env);
    return nullptr;
  }
  using namespace NapiExports;
  setFunction(env, exports, "StartListenToResult", StartListenToResult);
  setFunction(env, exports, "CallAsyncFunction", CallAsyncFunction);
  setFunction(env, exports, "StopListenToResult", StopListenToResult);
  // For the listen() and call() surface: the same, with what they came to.
  setFunction(env, exports, "CallAsyncFunctionWithStatus", CallAsyncFunctionWithStatus);
  setFunction(env, exports, "StartListenToResultWithFaults", StartListenToResultWithFaults);
  // For the surface's one warning about a log that cannot be written.
  setFunction(env, exports, "TakeLogFailure", TakeLogFailure);
  // For the surface's own lines in the log, and the file it names.
  setFunction(env, exports, "WriteLogLine", WriteLogLine);
  setFunction(env, exports, "LogFile", LogFile);
  setFigures(env, exports);
  return exports;
}

}  // namespace

NAPI_MODULE_INIT() { return init(env, exports); }
