// Signals over uv_async_t.
#include "UvSignal.h"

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

  // False when libuv refuses.
  bool open(uv_loop_t* loop) {
    m_bOpen = loop != nullptr && uv_async_init(loop, &m_pHandle->m_async, onAsync) == 0;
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

}  // namespace

std::unique_ptr<Signal> newUvSignal(uv_loop_t* loop, std::function<void()> onSignal) {
  auto signal = std::make_unique<UvSignal>(std::move(onSignal));
  if (!signal->open(loop)) return nullptr;
  return signal;
}
