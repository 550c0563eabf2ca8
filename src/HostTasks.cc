// The host's background task threads at a C-level exit().
//
// The host's platform outlives none of the exits it makes itself (it is
// disposed before exit() is called), but on an exit() made by anyone else
// its worker threads run on while the static destructors delete what their
// tasks use (V8's ArrayBuffer sweeper then calls a freed tracing
// controller). One task that holds its thread, posted per worker thread at
// the lowest priority, shows when all of them hold one at once: no other
// task runs then, and every task queued before ours has finished.
//
// Touched by the JavaScript thread (remember, ending) and by the thread that
// runs the exit handlers.
#include "HostTasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

std::atomic<node::MultiIsolatePlatform*> g_pPlatform{nullptr};

// Where the platform's worker threads meet, once per process. Never
// destroyed: a task that comes late (after a second) still finds it.
struct Meeting {
  std::mutex m_mutex;
  std::condition_variable m_wake;
  int m_nArrived = 0;
  bool m_bOver = false;
};

class HoldThread : public v8::Task {
 public:
  explicit HoldThread(Meeting& meeting) : m_meeting(meeting) {}
  void Run() override {
    std::unique_lock<std::mutex> lock(m_meeting.m_mutex);
    ++m_meeting.m_nArrived;
    m_meeting.m_wake.notify_all();
    m_meeting.m_wake.wait(lock, [this] { return m_meeting.m_bOver; });
  }

 private:
  Meeting& m_meeting;
};

void post(node::MultiIsolatePlatform* platform, Meeting& meeting) {
  auto task = std::make_unique<HoldThread>(meeting);
#if V8_MAJOR_VERSION >= 13
  platform->PostTaskOnWorkerThread(v8::TaskPriority::kBestEffort, std::move(task));
#else
  platform->CallLowPriorityTaskOnWorkerThread(std::move(task));
#endif
}

}  // namespace

void rememberHostPlatform(v8::Isolate* isolate) {
  if (g_pPlatform.load() != nullptr) return;
  node::Environment* env = node::GetCurrentEnvironment(isolate->GetCurrentContext());
  if (env != nullptr) g_pPlatform.store(node::GetMultiIsolatePlatform(env));
}

void hostIsEnding() { g_pPlatform.store(nullptr); }

bool settleHostTasks() {
  node::MultiIsolatePlatform* platform = g_pPlatform.exchange(nullptr);
  if (platform == nullptr) return false;
  // Node's count includes the thread that schedules delayed tasks, which
  // runs none itself (4 workers are reported as 5 on every supported line).
  const int workers = std::max(1, platform->NumberOfWorkerThreads() - 1);
  // Reachable for the life of the process: a task may come late.
  static Meeting* const st_pMeeting = new Meeting;
  Meeting& meeting = *st_pMeeting;
  for (int i = 0; i < workers; ++i) post(platform, meeting);
  std::unique_lock<std::mutex> lock(meeting.m_mutex);
  const bool met = meeting.m_wake.wait_for(lock, std::chrono::seconds(1),
                                           [&] { return meeting.m_nArrived >= workers; });
  // Released at once: a host destructor that joins these threads must not
  // find them held.
  meeting.m_bOver = true;
  meeting.m_wake.notify_all();
  return met;
}
