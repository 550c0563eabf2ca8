// Signals for the Node-API binding: a uv_async_t on the loop Node-API
// hands out, or a thread-safe function (KORVANE_NAPI_WAKE=tsfn).
#include "NapiHost.h"

#include <uv.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "binding/UvSignal.h"
#include "core/ListenerLife.h"

namespace NapiHost {
namespace {

std::atomic<napi_env> g_env{nullptr};

// What a thread-safe function runs; freed by its finalizer, after which
// Node-API calls nothing of it.
struct TsfnHandle {
  std::function<void()> m_onSignal;
};

class TsfnSignal final : public Signal {
 public:
  explicit TsfnSignal(std::function<void()> onSignal) : m_pHandle(new TsfnHandle) {
    m_pHandle->m_onSignal = std::move(onSignal);
  }
  ~TsfnSignal() override {
    if (m_tsfn == nullptr) {
      delete m_pHandle;
      return;
    }
    (void)napi_release_threadsafe_function(m_tsfn, napi_tsfn_release);
  }
  TsfnSignal(const TsfnSignal&) = delete;
  TsfnSignal& operator=(const TsfnSignal&) = delete;

  bool open(napi_env env) {
    napi_value name = nullptr;
    if (napi_create_string_utf8(env, "korvane:wake", NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, m_pHandle, finalize,
                                        m_pHandle, callJs, &m_tsfn) != napi_ok) {
      m_tsfn = nullptr;
      return false;
    }
    ListenerLife::get().onLoopAdded();
    return true;
  }
  void send() noexcept override {
    (void)napi_call_threadsafe_function(m_tsfn, nullptr, napi_tsfn_nonblocking);
  }

 private:
  static void callJs(napi_env env, napi_value, void* context, void*) {
    if (env == nullptr) return;  // the function is being torn down
    try {
      static_cast<TsfnHandle*>(context)->m_onSignal();
    } catch (...) {
      // Nothing leaves a host callback.
    }
  }
  static void finalize(napi_env, void* data, void*) {
    delete static_cast<TsfnHandle*>(data);
    ListenerLife::get().onLoopRemoved();
  }

  TsfnHandle* const m_pHandle;
  napi_threadsafe_function m_tsfn = nullptr;
};

bool wakeByTsfn() {
  static const bool st_bTsfn = [] {
    const char* chosen = std::getenv("KORVANE_NAPI_WAKE");
    return chosen != nullptr && std::strcmp(chosen, "tsfn") == 0;
  }();
  return st_bTsfn;
}

class NapiPort final : public HostPort {
 public:
  std::unique_ptr<Signal> newSignal(std::function<void()> onSignal) override {
    napi_env current = g_env.load();
    if (current == nullptr) return nullptr;
    if (wakeByTsfn()) {
      auto signal = std::make_unique<TsfnSignal>(std::move(onSignal));
      if (!signal->open(current)) return nullptr;
      return signal;
    }
    uv_loop_t* loop = nullptr;
    if (napi_get_uv_event_loop(current, &loop) != napi_ok) return nullptr;
    return newUvSignal(loop, std::move(onSignal));
  }
};

}  // namespace

bool adopt(napi_env env) {
  napi_env none = nullptr;
  return g_env.compare_exchange_strong(none, env) || none == env;
}

napi_env env() { return g_env.load(); }

HostPort& port() {
  static NapiPort* const st_pPort = new NapiPort;
  return *st_pPort;
}

}  // namespace NapiHost

ListenerLife& ListenerLife::get() {
  static ListenerLife* const st_pLife = new ListenerLife(NapiHost::port());
  return *st_pLife;
}
