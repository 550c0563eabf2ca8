// Listener threads and their joins (ListenerThreads.h). A leaf lock: held
// only to find or mark an entry, never across a join.
#include "ListenerThreads.h"

#include <system_error>
#include <utility>
#include <vector>

ListenerThreads& ListenerThreads::get() {
  static ListenerThreads* const st_pThreads = new ListenerThreads;
  return *st_pThreads;
}

uint64_t ListenerThreads::start(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const uint64_t id = m_nNext++;
  try {
    Entry& entry = m_threads[id];
    entry.m_thread = std::thread(std::move(body));
    entry.m_id = entry.m_thread.get_id();
  } catch (const std::system_error&) {
    m_threads.erase(id);
    return 0;
  }
  return id;
}

void ListenerThreads::join(uint64_t id) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto found = m_threads.find(id);
  if (found == m_threads.end()) return;
  if (found->second.m_bJoining) {
    m_joined.wait(lock, [&] { return m_threads.count(id) == 0; });
    return;
  }
  found->second.m_bJoining = true;
  std::thread thread = std::move(found->second.m_thread);
  lock.unlock();
  thread.join();
  lock.lock();
  m_threads.erase(id);
  m_joined.notify_all();
}

void ListenerThreads::joinAll() {
  std::vector<std::pair<uint64_t, std::thread>> ours;
  std::unique_lock<std::mutex> lock(m_mutex);
  const std::thread::id self = std::this_thread::get_id();
  for (auto& [id, entry] : m_threads) {
    if (entry.m_bJoining || entry.m_id == self) continue;
    entry.m_bJoining = true;
    ours.emplace_back(id, std::move(entry.m_thread));
  }
  lock.unlock();
  for (auto& [id, thread] : ours) thread.join();
  lock.lock();
  for (auto& [id, thread] : ours) m_threads.erase(id);
  m_joined.notify_all();
  // Those another thread joins end too before the exit goes on; the
  // calling thread's own never does while it waits here.
  m_joined.wait(lock, [&] {
    for (auto& [id, entry] : m_threads) {
      if (entry.m_bJoining && entry.m_id != self) return false;
    }
    return true;
  });
}
