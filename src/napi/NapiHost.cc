// Signals for the Node-API binding: a uv_async_t on the loop Node-API hands
// out. Not a thread-safe function: it runs the turns a delivery's own
// wake-up asks for within one callback of the loop, and timers wait behind
// them (docs/benchmark.md).
#include "NapiHost.h"

#include <uv.h>

#include <atomic>
#include <utility>

#include "binding/UvSignal.h"
#include "core/ListenerLife.h"

namespace NapiHost {
namespace {

std::atomic<napi_env> g_env{nullptr};

class NapiPort final : public HostPort {
 public:
  std::unique_ptr<Signal> newSignal(std::function<void()> onSignal) override {
    napi_env current = g_env.load();
    if (current == nullptr) return nullptr;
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
