// Signals over uv_async_t. Each is counted as ours on the loop until libuv
// has closed its handle, so that an environment teardown waits for it.
#include "HostLoop.h"

#include <nan.h>

#include <utility>

#include "core/ListenerLife.h"

namespace {

// The handle and what it runs; freed in the close callback, after which
// libuv calls nothing of it.
struct AsyncHandle {
  uv_async_t m_async;
  std::function<void()> m_onSignal;
};

class UvSignal final : public Signal {
 public:
  explicit UvSignal(std::function<void()> onSignal) : m_pHandle(new AsyncHandle) {
    m_pHandle->m_onSignal = std::move(onSignal);
    m_pHandle->m_async.data = m_pHandle;
  }
  ~UvSignal() override {
    if (!m_bOpen) {
      delete m_pHandle;
      return;
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&m_pHandle->m_async), [](uv_handle_t* closed) {
      delete static_cast<AsyncHandle*>(closed->data);
      ListenerLife::get().onLoopRemoved();
    });
  }
  UvSignal(const UvSignal&) = delete;
  UvSignal& operator=(const UvSignal&) = delete;

  // On the calling JavaScript thread's loop; false when libuv refuses.
  bool open() {
    m_bOpen = uv_async_init(Nan::GetCurrentEventLoop(), &m_pHandle->m_async, onAsync) == 0;
    if (m_bOpen) ListenerLife::get().onLoopAdded();
    return m_bOpen;
  }
  void send() noexcept override { uv_async_send(&m_pHandle->m_async); }

 private:
  static void onAsync(uv_async_t* async) {
    try {
      static_cast<AsyncHandle*>(async->data)->m_onSignal();
    } catch (...) {
      // Nothing leaves a host callback.
    }
  }

  AsyncHandle* const m_pHandle;
  bool m_bOpen = false;
};

class UvHost final : public HostPort {
 public:
  std::unique_ptr<Signal> newSignal(std::function<void()> onSignal) override {
    auto signal = std::make_unique<UvSignal>(std::move(onSignal));
    if (!signal->open()) return nullptr;
    return signal;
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
