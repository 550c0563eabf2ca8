// The Node-API binding's exported functions: they read their arguments and
// hand the work to the steps every binding shares (core/Exported.h), the
// listener (NapiListener) and the backend caller. Each runs on the
// JavaScript thread and lets nothing cross into JavaScript but the
// exception a conversion of an argument raised.
#include "NapiExports.h"

#include <memory>
#include <string>

#include "NapiListener.h"
#include "NapiProcessEnd.h"
#include "NapiValues.h"
#include "core/Exported.h"

namespace NapiExports {
namespace {

using NapiValues::Args;
using NapiValues::TextArg;

// Around each exported function: an exit that began on another thread
// while it ran must not see JavaScript run on beside it.
class InExportedFunction {
 public:
  InExportedFunction() = default;
  ~InExportedFunction() { ListenerLife::get().parkIfExiting(); }
  InExportedFunction(const InExportedFunction&) = delete;
  InExportedFunction& operator=(const InExportedFunction&) = delete;
};

// A callback argument: the function, or null (logged) for any other value.
napi_value callbackArg(napi_env env, napi_value value, const char* role) {
  if (NapiValues::isFunction(env, value)) return value;
  logAddon("%s callback is not a function, it will not be called", role);
  return nullptr;
}

bool callBackend(napi_env env, const Args& args, BackendReport* report) {
  return Exported::callBackend(
      [env, &args](int index, const char* role) { return TextArg(env, args[index], role); },
      report);
}

// What a start reads and gives back, for the steps of
// Exported::startListening.
class Start {
 public:
  Start(napi_env env, const Args& args, bool withFaults)
      : m_env(env), m_args(args), m_bWithFaults(withFaults) {}

  bool interval(int32_t& intervalMs) {
    napi_value number = nullptr;
    return napi_coerce_to_number(m_env, m_args[0], &number) == napi_ok &&
           napi_get_value_int32(m_env, number, &intervalMs) == napi_ok;
  }
  TextArg folder() { return TextArg(m_env, m_args[1], "folder"); }
  void watch() { NapiProcessEnd::watch(m_env); }
  void takeCallbacks() {
    m_callbacks.onResult = callbackArg(m_env, m_args[2], "result");
    m_callbacks.onComplete = callbackArg(m_env, m_args[3], "completion");
    if (m_bWithFaults) m_callbacks.onFault = callbackArg(m_env, m_args[4], "fault");
    m_callbacks.tellFaults = m_bWithFaults;
  }
  void returnFolder(const std::string& folder) { m_result = NapiValues::text(m_env, folder); }
  bool underWay() { return NapiProcessEnd::underWay(m_env); }
  // The report is listen()'s; the raw function returns nothing.
  void refused(const BackendReport& report) {
    m_result = m_bWithFaults ? NapiValues::ofReport(m_env, report) : nullptr;
  }
  bool startListener(int32_t intervalMs) {
    return startNapiListener(m_env, intervalMs, m_callbacks);
  }
  napi_value result() const { return m_result; }

 private:
  napi_env m_env;
  const Args& m_args;
  const bool m_bWithFaults;
  ListenerCallbacks m_callbacks;
  napi_value m_result = nullptr;
};

napi_value startListening(napi_env env, napi_callback_info info, bool withFaults) {
  const InExportedFunction inside;
  try {
    const Args args(env, info, 5);
    Start start(env, args, withFaults);
    Exported::startListening(start);
    return start.result();
  } catch (...) {
    // Nothing crosses into JavaScript.
    return nullptr;
  }
}

// A stop's callback, with the async context it runs in. Made and run on the
// JavaScript thread.
class StopCallback {
 public:
  StopCallback(napi_env env, napi_value function)
      : m_env(env), m_context(env, "korvane:StopListenToResult") {
    if (napi_create_reference(env, function, 1, &m_ref) != napi_ok) m_ref = nullptr;
  }
  ~StopCallback() {
    if (m_ref != nullptr) (void)napi_delete_reference(m_env, m_ref);
  }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

  void operator()() {
    napi_handle_scope scope = nullptr;
    if (napi_open_handle_scope(m_env, &scope) != napi_ok) return;
    napi_value function = nullptr;
    if (m_ref != nullptr && napi_get_reference_value(m_env, m_ref, &function) == napi_ok &&
        function != nullptr) {
      m_context.call(function, 0, nullptr, [](napi_value) {});
    }
    (void)napi_close_handle_scope(m_env, scope);
  }

 private:
  napi_env m_env;
  NapiValues::AsyncContext m_context;
  napi_ref m_ref = nullptr;
};

}  // namespace

napi_value CallAsyncFunction(napi_env env, napi_callback_info info) {
  const InExportedFunction inside;
  try {
    const Args args(env, info, 3);
    (void)callBackend(env, args, nullptr);
  } catch (...) {
    // Nothing crosses into JavaScript; a failed log line has no one to tell.
  }
  return nullptr;
}

napi_value StartListenToResult(napi_env env, napi_callback_info info) {
  return startListening(env, info, false);
}

napi_value StartListenToResultWithFaults(napi_env env, napi_callback_info info) {
  return startListening(env, info, true);
}

napi_value StopListenToResult(napi_env env, napi_callback_info info) {
  const InExportedFunction inside;
  try {
    const Args args(env, info, 1);
    if (NapiValues::isFunction(env, args[0])) {
      auto callback = std::make_shared<StopCallback>(env, args[0]);
      ListenerLife::get().stopWithCallback([callback] { (*callback)(); });
    } else {
      Exported::stopAndClose();
    }
  } catch (...) {
    // Nothing crosses into JavaScript.
  }
  return NapiValues::text(env, "true");
}

napi_value CallAsyncFunctionWithStatus(napi_env env, napi_callback_info info) {
  const InExportedFunction inside;
  try {
    const Args args(env, info, 3);
    BackendReport report;
    if (!callBackend(env, args, &report)) return nullptr;
    Exported::nameLibrary(report);
    return NapiValues::ofReport(env, report);
  } catch (...) {
    // Nothing crosses into JavaScript.
    return nullptr;
  }
}

napi_value TakeLogFailure(napi_env env, napi_callback_info) {
  LogFailure failure;
  try {
    if (!takeLogFailure(failure)) return nullptr;
  } catch (...) {
    return nullptr;  // no memory for the path: the surface stays silent
  }
  return NapiValues::ofLogFailure(env, failure);
}

napi_value LogFile(napi_env env, napi_callback_info) {
  std::string path;
  try {
    if (!writtenLogFile(path)) return nullptr;
  } catch (...) {
    return nullptr;
  }
  return NapiValues::text(env, path);
}

napi_value WriteLogLine(napi_env env, napi_callback_info info) {
  const Args args(env, info, 1);
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, args[0], &type) != napi_ok || type != napi_string) return nullptr;
  const TextArg text(env, args[0], nullptr);
  if (text.failed()) return nullptr;
  try {
    logAddon("%s", text.c_str());
  } catch (...) {
    // No memory for the line: it is dropped, as any line of the log can be.
  }
  return nullptr;
}

}  // namespace NapiExports
