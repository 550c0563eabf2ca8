// The NAN binding's HostPort: signals over uv_async_t on the current
// JavaScript thread's loop; and the process's ListenerLife over it.
#include "HostLoop.h"

#include <nan.h>

#include <utility>

#include "UvSignal.h"
#include "core/ListenerLife.h"

namespace {

class UvHost final : public HostPort {
 public:
  std::unique_ptr<Signal> newSignal(std::function<void()> onSignal) override {
    return newUvSignal(Nan::GetCurrentEventLoop(), std::move(onSignal));
  }
};

}  // namespace

HostPort& hostLoop() {
  static UvHost* const st_pHost = new UvHost;
  return *st_pHost;
}

ListenerLife& ListenerLife::get() {
  static ListenerLife* const st_pLife = new ListenerLife(hostLoop());
  return *st_pLife;
}
