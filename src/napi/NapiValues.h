// Node-API values the binding makes and reads on the JavaScript thread:
// texts, report objects, a text argument, and a call into JavaScript that
// lets no exception stay pending.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <memory>
#include <string>

#include "GUILog.h"
#include "core/BackendReport.h"

namespace NapiValues {

napi_value undefined(napi_env env);
// Null when it cannot be made.
napi_value text(napi_env env, const std::string& value);
napi_value text(napi_env env, const char* value);

// { code, status, library, reason, step, value, symbol }
// (core/ReportFields.h). Null when it cannot be made.
napi_value ofReport(napi_env env, const BackendReport& report);
napi_value ofLogFailure(napi_env env, const LogFailure& failure);

// A callback's async context: its resource object and context, made on
// the JavaScript thread and destroyed there.
class AsyncContext {
 public:
  AsyncContext(napi_env env, const char* name);
  ~AsyncContext();
  AsyncContext(const AsyncContext&) = delete;
  AsyncContext& operator=(const AsyncContext&) = delete;

  // Calls `function` with the global object as `this`, then `after` with
  // what it returned (null when it threw), inside one callback scope: the
  // microtasks and the next-tick queue run once both are done, as after any
  // callback of the host, so `after` sees a returned promise before any of
  // its handlers has run. An exception the function throws goes to the
  // host's handling of uncaught exceptions.
  template <typename After>
  void call(napi_value function, size_t argc, const napi_value* argv, After&& after) {
    napi_callback_scope scope = open();
    after(callIn(function, argc, argv));
    close(scope);
  }

 private:
  napi_callback_scope open();
  void close(napi_callback_scope scope);
  napi_value callIn(napi_value function, size_t argc, const napi_value* argv);

  napi_env m_env;
  napi_ref m_resource = nullptr;
  napi_async_context m_context = nullptr;
};

// The host's handling of an exception pending on this thread, if any.
void reportPending(napi_env env);

// A text argument by the host's string conversion, made before anything of
// ours is locked or started: it may run the application's own code. When
// the conversion throws, the text is empty, failed() is true and the
// exception stays pending for JavaScript. The backend takes C strings, so a
// text with a NUL passes only up to it. Logged as `role` (null: not).
class TextArg {
 public:
  TextArg(napi_env env, napi_value value, const char* role);
  const char* c_str() const { return m_nLength > 0 ? m_pText.get() : ""; }
  size_t length() const { return m_nLength; }
  bool failed() const { return m_bFailed; }

 private:
  std::unique_ptr<char[]> m_pText;
  size_t m_nLength = 0;
  bool m_bFailed = false;
};

// A function's arguments: `count` of them, undefined past those given.
struct Args {
  Args(napi_env env, napi_callback_info info, size_t count);
  napi_value operator[](size_t index) const { return index < kMax ? m_argv[index] : nullptr; }
  static constexpr size_t kMax = 5;
  napi_value m_argv[kMax] = {};
};

bool isFunction(napi_env env, napi_value value);

}  // namespace NapiValues
