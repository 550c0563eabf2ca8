// Threads of their own for listeners, where the host's pool cannot hold
// them (the Node-API binding: no hook of Node-API runs before
// process.exit() joins that pool). Each is started on the JavaScript
// thread and joined there once its run has delivered its last, or by the
// exit handler; never by two at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

class ListenerThreads {
 public:
  // Made at first use and never destroyed: the exit handler uses it.
  static ListenerThreads& get();

  // Starts `body` on a thread of its own: the id to join it by, 0 when no
  // thread could be started.
  uint64_t start(std::function<void()> body);
  // Returns once that thread has ended and been joined, by this call or by
  // joinAll on another thread.
  void join(uint64_t id);
  // Joins every thread but the calling one.
  void joinAll();

 private:
  struct Entry {
    std::thread m_thread;
    std::thread::id m_id;  // kept once the join has taken m_thread
    bool m_bJoining = false;
  };
  std::mutex m_mutex;
  std::condition_variable m_joined;
  std::map<uint64_t, Entry> m_threads;
  uint64_t m_nNext = 1;
};
