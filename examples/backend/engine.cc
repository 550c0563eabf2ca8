// The worker pool and the result queue.
#include "engine.h"

#include <cstring>

#include "sarnwick.h"

namespace sarnwick {

namespace {

constexpr size_t kWorkers = 4;
// Calls waiting for a worker; past this a call is refused, not queued.
constexpr size_t kMaxWaitingCalls = 10000;

}  // namespace

Engine::~Engine() { stop(); }

void Engine::setFolder(std::string folder) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_folder = std::move(folder);
}

void Engine::startSaving() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_saving = true;
}

int Engine::submit(Call call) {
  std::lock_guard<std::mutex> lifecycle(m_lifecycle);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_saving) return SARNWICK_NOT_STARTED;
  if (m_calls.size() >= kMaxWaitingCalls) return SARNWICK_BUSY;
  // Threads start at the first call, not at load: loading must stay cheap,
  // and a library that is only opened and closed never starts one.
  while (m_workers.size() < kWorkers) m_workers.emplace_back(&Engine::work, this);
  m_calls.push_back(std::move(call));
  m_callQueued.notify_one();
  return SARNWICK_OK;
}

int Engine::take(char* buffer, int capacity, int* length) {
  Result result;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_results.empty()) return SARNWICK_NOTHING_WAITING;
    Result& oldest = m_results.front();
    // Never cut a result: one that cannot fit is replaced by a report.
    if (oldest.text.size() + 1 > static_cast<size_t>(capacity)) {
      oldest.text = tooLargeResult(oldest.call, oldest.text.size(), capacity);
      if (oldest.text.size() + 1 > static_cast<size_t>(capacity)) {
        return SARNWICK_BUFFER_TOO_SMALL;  // kept for a caller with room
      }
    }
    result = std::move(oldest);
    m_results.pop_front();
  }
  std::memcpy(buffer, result.text.data(), result.text.size());
  buffer[result.text.size()] = '\0';
  *length = static_cast<int>(result.text.size() + 1);
  return SARNWICK_OK;
}

void Engine::stop() {
  std::lock_guard<std::mutex> lifecycle(m_lifecycle);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    workers.swap(m_workers);
  }
  m_callQueued.notify_all();
  m_stopping.notify_all();
  for (std::thread& worker : workers) worker.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.clear();
  m_results.clear();
  m_stop = false;
}

bool Engine::sleepUnlessStopped(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return !m_stopping.wait_for(lock, duration, [this] { return m_stop; });
}

// Worker thread: runs calls until the engine stops. Nothing may escape a
// thread function, or the process ends.
void Engine::work() {
  for (;;) {
    try {
      Call call;
      Context context;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_callQueued.wait(lock, [this] { return m_stop || !m_calls.empty(); });
        if (m_stop) return;
        call = std::move(m_calls.front());
        m_calls.pop_front();
        context.folder = m_folder;
      }
      context.sleep = [this](std::chrono::milliseconds duration) {
        return sleepUnlessStopped(duration);
      };
      Result result;
      result.text = runCall(call, context);
      call.param.clear();
      result.call = std::move(call);
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop) return;
      m_results.push_back(std::move(result));
    } catch (...) {
      // Out of memory: this call's result is lost; the worker goes on.
    }
  }
}

Engine& engine() {
  static Engine st_engine;
  return st_engine;
}

}  // namespace sarnwick
