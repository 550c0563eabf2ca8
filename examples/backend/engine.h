// The engine: a small pool of worker threads that runs calls, and the queue
// of their results waiting to be polled.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "functions.h"

namespace sarnwick {

class Engine {
 public:
  Engine() = default;
  // Stops and joins the workers: the add-on closes the library at process
  // exit without stopping the engine first.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void setFolder(std::string folder);
  void startSaving();

  // Queues a call; starts the workers when none run. A SarnwickStatus.
  int submit(Call call);

  // Moves the oldest result into `buffer` (see getAsyncExecuteResult_CharStr).
  int take(char* buffer, int capacity, int* length);

  // Ends the running calls, joins the workers and drops what is queued.
  void stop();

 private:
  struct Result {
    Call call;  // without its parameter, for a too-large report
    std::string text;
  };

  void work();
  bool sleepUnlessStopped(std::chrono::milliseconds duration);

  // One lock for all state below. Workers, the poller and the caller each
  // hold it only briefly; no function runs and no copy is made under it.
  std::mutex m_mutex;
  std::condition_variable m_callQueued;  // wakes one idle worker
  std::condition_variable m_stopping;    // wakes every sleeping function
  std::string m_folder;
  bool m_saving = false;
  bool m_stop = false;
  std::deque<Call> m_calls;
  std::deque<Result> m_results;
  std::vector<std::thread> m_workers;
  // Only the thread that stops joins; a concurrent submit waits for it.
  std::mutex m_lifecycle;
};

// The library's single engine.
Engine& engine();

}  // namespace sarnwick
