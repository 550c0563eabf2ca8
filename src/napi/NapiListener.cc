// The result listener under Node-API. The poll loop runs on the listener's
// own thread; the delivery, the completion, the constructor and the
// destructor on the JavaScript thread.
#include "NapiListener.h"

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "GUILog.h"
#include "NapiHost.h"
#include "NapiValues.h"
#include "core/BlockPool.h"
#include "core/ListenerThreads.h"
#include "core/PollLoop.h"

namespace {

// --- Result texts -------------------------------------------------------------

// Node-API 10 (experimental on Node 20): a string over our own bytes. Found
// at run time, so that one binary loads on hosts without it.
using ExternalLatin1 = napi_status (*)(napi_env, char*, size_t, napi_finalize, void*, napi_value*,
                                       bool*);
ExternalLatin1 externalLatin1() {
  static const ExternalLatin1 st_create = reinterpret_cast<ExternalLatin1>(
      dlsym(RTLD_DEFAULT, "node_api_create_external_string_latin1"));
  return st_create;
}

// Bytes of external strings the host has let go since the host was last
// told; its finalizers may run inside a collection, where no call into the
// host is allowed, so the next delivery tells it.
std::atomic<int64_t> g_nFreedBytes{0};

// A pool block as the text of an external string.
struct ExternalBlock {
  size_t m_nSize;
  int m_nBlockClass;
  bool m_bAccounted = false;
};

void freeExternal(napi_env, void* data, void* hint) {
  auto* block = static_cast<ExternalBlock*>(hint);
  BlockPool::get().give(static_cast<char*>(data), block->m_nBlockClass);
  if (block->m_bAccounted) g_nFreedBytes.fetch_add(static_cast<int64_t>(block->m_nSize));
  delete block;
}

void tellFreed(napi_env env) {
  const int64_t freed = g_nFreedBytes.exchange(0);
  if (freed == 0) return;
  int64_t total = 0;
  (void)napi_adjust_external_memory(env, -freed, &total);
}

// The host string of a result: an external one takes the block over (the
// host gives it back to the pool when the string goes); any other is a
// copy, Latin-1 for ASCII. Null when the host could not make it.
napi_value toString(napi_env env, ResultText& text) {
  napi_value string = nullptr;
  const char* data = text.data() != nullptr ? text.data() : "";
  if (text.external() && externalLatin1() != nullptr) {
    const size_t size = text.size();
    int blockClass = -1;
    char* bytes = text.takeBlock(blockClass);
    auto* block = new (std::nothrow) ExternalBlock{size, blockClass};
    bool copied = false;
    if (block == nullptr ||
        externalLatin1()(env, bytes, size, freeExternal, block, &string, &copied) != napi_ok) {
      // Not made: the block is still ours.
      napi_status made = napi_create_string_latin1(env, bytes, size, &string);
      BlockPool::get().give(bytes, blockClass);
      delete block;
      return made == napi_ok ? string : nullptr;
    }
    // A host that copied has freed the block already.
    if (!copied) {
      block->m_bAccounted = true;
      int64_t total = 0;
      (void)napi_adjust_external_memory(env, static_cast<int64_t>(size), &total);
    }
    return string;
  }
  const napi_status made = text.ascii() ? napi_create_string_latin1(env, data, text.size(), &string)
                                        : napi_create_string_utf8(env, data, text.size(), &string);
  return made == napi_ok ? string : nullptr;
}

// --- Results a promise holds ---------------------------------------------------

struct HeldResult {
  std::shared_ptr<ResultBound> m_pBound;
  size_t m_nSize;
};

// JavaScript thread: the promise of a result callback has settled; a
// rejection goes on, to be reported as it would have been.
napi_value releaseHeld(napi_env env, napi_callback_info info, bool rejected) {
  size_t argc = 1;
  napi_value reason = nullptr;
  void* data = nullptr;
  if (napi_get_cb_info(env, info, &argc, &reason, nullptr, &data) != napi_ok) return nullptr;
  std::unique_ptr<HeldResult> held(static_cast<HeldResult*>(data));
  if (held != nullptr) held->m_pBound->settled(held->m_nSize);
  if (rejected && reason != nullptr) (void)napi_throw(env, reason);
  return nullptr;
}
napi_value onHeldFulfilled(napi_env env, napi_callback_info info) {
  return releaseHeld(env, info, false);
}
napi_value onHeldRejected(napi_env env, napi_callback_info info) {
  return releaseHeld(env, info, true);
}

// JavaScript thread: when a result callback returned a promise, the result
// stays counted until it settles. Whether the result was left to it.
bool holdUntilSettled(napi_env env, napi_value returned, const std::shared_ptr<ResultBound>& bound,
                      size_t size) {
  bool promise = false;
  if (returned == nullptr || napi_is_promise(env, returned, &promise) != napi_ok || !promise) {
    return false;
  }
  auto held = std::make_unique<HeldResult>(HeldResult{bound, size});
  napi_value then = nullptr;
  napi_value handlers[2] = {};
  napi_value chained = nullptr;
  if (napi_get_named_property(env, returned, "then", &then) != napi_ok ||
      !NapiValues::isFunction(env, then) ||
      napi_create_function(env, "korvaneHeld", NAPI_AUTO_LENGTH, onHeldFulfilled, held.get(),
                           &handlers[0]) != napi_ok ||
      napi_create_function(env, "korvaneHeld", NAPI_AUTO_LENGTH, onHeldRejected, held.get(),
                           &handlers[1]) != napi_ok ||
      napi_call_function(env, returned, then, 2, handlers, &chained) != napi_ok) {
    NapiValues::reportPending(env);
    return false;
  }
  (void)held.release();
  bound->held(size);
  return true;
}

// A function the listener may call: a reference that keeps it alive.
class Callback {
 public:
  // `function` null: never called.
  Callback(napi_env env, napi_value function) : m_env(env) {
    if (function == nullptr) return;
    if (napi_create_reference(env, function, 1, &m_ref) != napi_ok) m_ref = nullptr;
  }
  ~Callback() {
    if (m_ref != nullptr) (void)napi_delete_reference(m_env, m_ref);
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  bool empty() const { return m_ref == nullptr; }
  // See NapiValues::AsyncContext::call; `after` gets null when nothing was
  // called.
  template <typename After>
  void call(NapiValues::AsyncContext& context, size_t argc, const napi_value* argv,
            After&& after) const {
    napi_value function = nullptr;
    if (m_ref == nullptr || napi_get_reference_value(m_env, m_ref, &function) != napi_ok ||
        function == nullptr) {
      after(nullptr);
      return;
    }
    context.call(function, argc, argv, after);
  }

 private:
  napi_env m_env;
  napi_ref m_ref = nullptr;
};

class HandleScope {
 public:
  explicit HandleScope(napi_env env) : m_env(env) {
    if (napi_open_handle_scope(env, &m_scope) != napi_ok) m_scope = nullptr;
  }
  ~HandleScope() {
    if (m_scope != nullptr) (void)napi_close_handle_scope(m_env, m_scope);
  }
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;

 private:
  napi_env m_env;
  napi_handle_scope m_scope = nullptr;
};

class NapiResultListener {
 public:
  NapiResultListener(napi_env env, const ListenerCallbacks& callbacks, int32_t intervalMs,
                     std::unique_ptr<Signal> wake, std::shared_ptr<NapiResultListener*> slot,
                     std::shared_ptr<ListenRun> run)
      : m_env(env),
        m_pSlot(std::move(slot)),
        m_onResult(env, callbacks.onResult),
        m_onComplete(env, callbacks.onComplete),
        m_onFault(env, callbacks.onFault),
        m_context(env, "korvane:ResultListener"),
        m_pWake(std::move(wake)),
        m_loop(ListenerLife::get(), std::move(run), intervalMs, callbacks.tellFaults, *m_pWake) {
    *m_pSlot = this;
  }
  // JavaScript thread. The wake-up's handle closes after this; it calls
  // nothing of ours from here on.
  ~NapiResultListener() { *m_pSlot = nullptr; }
  NapiResultListener(const NapiResultListener&) = delete;
  NapiResultListener& operator=(const NapiResultListener&) = delete;

  // JavaScript thread: the poll loop on a thread of its own. Its end is told
  // by the wake-up; until this listener has joined the thread, the thread
  // may still be sending it.
  void start() {
    m_nThread = ListenerThreads::get().start([this] {
      m_loop.run();
      m_bLoopOver.store(true);
      m_pWake->send();
    });
    if (m_nThread != 0) return;
    logAddon("cannot start the listener's thread, the listener ends");
    ListenerLife::get().runEnded(*m_loop.listenRun());
    m_bLoopOver.store(true);
    m_pWake->send();
  }

  // JavaScript thread: one turn of delivery; the results left for a later
  // turn wake the loop again, and the completion follows the last of them.
  void deliver() {
    const HandleScope scope(m_env);
    tellFreed(m_env);
    const bool over = m_bLoopOver.load();
    try {
      if (m_loop.deliverTurn([this](Block& block) { deliverBlock(block); })) return;
      if (over && !m_bCompleted) complete();
    } catch (...) {
      // Nothing leaves a host callback; what is left goes in a later turn.
      m_pWake->send();
    }
  }

 private:
  void deliverBlock(Block& block) {
    const ListenerLife& life = ListenerLife::get();
    life.parkIfExiting();
    if (block.m_pFault != nullptr) {
      if (m_onFault.empty() || life.teardownPending()) return;
      const HandleScope scope(m_env);
      napi_value report = NapiValues::ofReport(m_env, *block.m_pFault);
      if (report != nullptr) m_onFault.call(m_context, 1, &report, [](napi_value) {});
      return;
    }
    ResultText& result = block.m_text;
    const size_t size = result.size();
    const std::shared_ptr<ResultBound>& bound = m_loop.bound();
    ResultBound::Taken taken(bound.get(), size);
    if (m_onResult.empty() || life.teardownPending()) return;
    const HandleScope scope(m_env);
    napi_value text = toString(m_env, result);
    if (text == nullptr) return;
    m_onResult.call(m_context, 1, &text, [&](napi_value returned) {
      if (holdUntilSettled(m_env, returned, bound, size)) taken.leaveToPromise();
    });
  }

  // The completion callback, with no arguments; then this listener goes.
  void complete() {
    m_bCompleted = true;
    ListenerLife& life = ListenerLife::get();
    life.parkIfExiting();
    ListenerThreads::get().join(m_nThread);
    {
      // Whatever way the callback ends, a stop waiting for it learns of it.
      struct Completed {
        ListenerLife& life;
        const std::shared_ptr<ListenRun>& run;
        ~Completed() {
          try {
            life.completed(run);
          } catch (...) {
            // Nothing leaves a host callback.
          }
        }
      } const completed{life, m_loop.listenRun()};
      if (!m_onComplete.empty() && !life.teardownPending()) {
        m_onComplete.call(m_context, 0, nullptr, [](napi_value) {});
      }
    }
    delete this;
  }

  napi_env m_env;
  // Where the wake-up finds this listener.
  const std::shared_ptr<NapiResultListener*> m_pSlot;
  Callback m_onResult;
  Callback m_onComplete;
  Callback m_onFault;
  NapiValues::AsyncContext m_context;
  // Made and destroyed on the JavaScript thread; destroyed before the loop
  // is, and its handle closed by the host after that.
  std::unique_ptr<Signal> m_pWake;
  PollLoop m_loop;
  uint64_t m_nThread = 0;
  // Set by the listener's thread once the loop is over.
  std::atomic<bool> m_bLoopOver{false};
  // JavaScript thread only.
  bool m_bCompleted = false;
};

}  // namespace

bool startNapiListener(napi_env env, int32_t intervalMs, const ListenerCallbacks& callbacks) {
  ListenerLife& life = ListenerLife::get();
  std::shared_ptr<ListenRun> run = life.newRun();
  // The wake-up finds the listener through this slot: the signal is made
  // before the listener it wakes.
  auto slot = std::make_shared<NapiResultListener*>(nullptr);
  std::unique_ptr<Signal> wake = NapiHost::port().newSignal([slot] {
    if (*slot != nullptr) (*slot)->deliver();
  });
  if (wake == nullptr) return false;
  auto* listener = new NapiResultListener(env, callbacks, intervalMs, std::move(wake), slot, run);
  life.beginRun(run);
  listener->start();
  return true;
}
