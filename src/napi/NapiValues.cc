// Node-API values (NapiValues.h).
#include "NapiValues.h"

#include <cstring>
#include <new>

#include "core/Exported.h"
#include "core/ReportFields.h"

namespace NapiValues {
namespace {

// Sets the fields ReportFields names on one object; a value that cannot be
// made marks the whole object as failed.
class ObjectOut {
 public:
  explicit ObjectOut(napi_env env) : m_env(env) {
    m_bFailed = napi_create_object(env, &m_object) != napi_ok;
  }
  void text(const char* key, const std::string& value) { set(key, NapiValues::text(m_env, value)); }
  void number(const char* key, double value) {
    napi_value number = nullptr;
    (void)napi_create_double(m_env, value, &number);
    set(key, number);
  }
  void flag(const char* key, bool value) {
    napi_value flag = nullptr;
    (void)napi_get_boolean(m_env, value, &flag);
    set(key, flag);
  }
  napi_value object() const { return m_bFailed ? nullptr : m_object; }

 private:
  void set(const char* key, napi_value value) {
    // Failure sticks: after the first one nothing more is set, and object() gives null rather than
    // a partly filled object.
    if (m_bFailed || value == nullptr ||
        napi_set_named_property(m_env, m_object, key, value) != napi_ok) {
      m_bFailed = true;
    }
  }
  napi_env m_env;
  napi_value m_object = nullptr;
  bool m_bFailed = false;
};

}  // namespace

napi_value undefined(napi_env env) {
  napi_value value = nullptr;
  (void)napi_get_undefined(env, &value);
  return value;
}

napi_value text(napi_env env, const std::string& value) {
  napi_value made = nullptr;
  // The explicit length carries NULs inside the string across; the overload for C strings ends at
  // the first one.
  if (napi_create_string_utf8(env, value.data(), value.size(), &made) != napi_ok) return nullptr;
  return made;
}

napi_value text(napi_env env, const char* value) {
  napi_value made = nullptr;
  if (napi_create_string_utf8(env, value, NAPI_AUTO_LENGTH, &made) != napi_ok) return nullptr;
  return made;
}

napi_value ofReport(napi_env env, const BackendReport& report) {
  ObjectOut out(env);
  ReportFields::ofReport(report, out);
  return out.object();
}

napi_value ofLogFailure(napi_env env, const LogFailure& failure) {
  ObjectOut out(env);
  ReportFields::ofLogFailure(failure, out);
  return out.object();
}

void reportPending(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value error = nullptr;
  // The exception has to be taken off the environment first, since napi_fatal_exception refuses to
  // run while one is pending.
  if (napi_get_and_clear_last_exception(env, &error) != napi_ok) return;
  (void)napi_fatal_exception(env, error);
}

AsyncContext::AsyncContext(napi_env env, const char* name) : m_env(env) {
  napi_value resource = nullptr;
  napi_value title = text(env, name);
  // The initial count of 1 makes the reference strong, so the resource object outlives the
  // constructor's handle to it.
  if (title == nullptr || napi_create_object(env, &resource) != napi_ok ||
      napi_create_reference(env, resource, 1, &m_resource) != napi_ok) {
    m_resource = nullptr;
    return;
  }
  // On failure the reference stays, and the destructor still releases it.
  if (napi_async_init(env, resource, title, &m_context) != napi_ok) m_context = nullptr;
}

AsyncContext::~AsyncContext() {
  if (m_context != nullptr) (void)napi_async_destroy(m_env, m_context);
  if (m_resource != nullptr) (void)napi_delete_reference(m_env, m_resource);
}

// Without a context the call runs in none; the host's own scope, if any,
// runs the microtasks then.
napi_callback_scope AsyncContext::open() {
  napi_value resource = nullptr;
  napi_callback_scope scope = nullptr;
  // A non-null m_context implies a valid m_resource, because the constructor returns before
  // napi_async_init when the reference fails.
  if (m_context == nullptr || napi_get_reference_value(m_env, m_resource, &resource) != napi_ok ||
      napi_open_callback_scope(m_env, resource, m_context, &scope) != napi_ok) {
    return nullptr;
  }
  return scope;
}

void AsyncContext::close(napi_callback_scope scope) {
  if (scope != nullptr) (void)napi_close_callback_scope(m_env, scope);
  // Done even without a scope, so that an exception left by `after` is reported too.
  reportPending(m_env);
}

napi_value AsyncContext::callIn(napi_value function, size_t argc, const napi_value* argv) {
  napi_value global = nullptr;
  napi_value result = nullptr;
  if (napi_get_global(m_env, &global) != napi_ok ||
      napi_call_function(m_env, global, function, argc, argv, &result) != napi_ok) {
    // Reported before call() goes on to `after`, which therefore starts with no exception pending
    // from the function and gets null.
    reportPending(m_env);
    return nullptr;
  }
  return result;
}

TextArg::TextArg(napi_env env, napi_value value, const char* role) {
  napi_value string = nullptr;
  size_t units = 0;
  if (napi_coerce_to_string(env, value, &string) != napi_ok ||
      napi_get_value_string_utf16(env, string, nullptr, 0, &units) != napi_ok) {
    m_bFailed = true;
  } else {
    // At most three bytes of UTF-8 for each UTF-16 unit, and the NUL: one
    // conversion, with no count of the bytes first.
    const size_t capacity = units * 3 + 1;
    // Running out of memory becomes failed() instead of a C++ exception. For a single U+20AC,
    // units is 1 and capacity 4: three bytes and the NUL. A surrogate pair needs four bytes of the
    // six allowed.
    m_pText.reset(new (std::nothrow) char[capacity]);
    m_bFailed = m_pText == nullptr || napi_get_value_string_utf8(env, string, m_pText.get(),
                                                                 capacity, &m_nLength) != napi_ok;
    // A zero length makes c_str() return "" instead of a null or unfilled buffer.
    if (m_bFailed) m_nLength = 0;
  }
  // The two lengths differ when the text holds a NUL: for "a", NUL, "b" they are 1 and 3.
  if (role != nullptr) Exported::noteText(role, m_bFailed, std::strlen(c_str()), m_nLength);
}

Args::Args(napi_env env, napi_callback_info info, size_t count) {
  // Clamped to the array's size, as napi_get_cb_info writes up to `given` entries: a count of 7
  // becomes 5.
  size_t given = count < kMax ? count : kMax;
  if (napi_get_cb_info(env, info, &given, m_argv, nullptr, nullptr) != napi_ok) given = 0;
  // Slots past `count`, or all of them after a failure, are still null from the member's
  // initializer and become undefined here.
  for (size_t i = 0; i < kMax; ++i) {
    if (m_argv[i] == nullptr) m_argv[i] = undefined(env);
  }
}

bool isFunction(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  // A null value or a failed type query counts as not a function.
  return value != nullptr && napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}

}  // namespace NapiValues
