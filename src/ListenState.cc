// The shared listen state. Touched by the JavaScript thread, the listener's
// pool thread, stop rounds' pool threads and the thread that runs the exit
// handlers; what only the JavaScript thread touches says so.
#include "ListenState.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "GUILog.h"

namespace ListenState {
namespace {

std::atomic<EListenState> g_eListenState{eListenIdle};

// Listeners queued and not yet at the end of their run. Starts and stops
// run on the JavaScript thread and keep this at 0 or 1.
std::atomic<int> g_nLiveListeners{0};

std::atomic<bool> g_bExiting{false};

thread_local bool t_bListenerThread = false;

// Cuts a listener's pause and its wait for room short. Never destroyed: a
// thread that an exit left behind may still wake it while the static
// destructors run.
struct PauseWake {
  std::mutex m_mutex;
  std::condition_variable m_wake;
};
PauseWake& g_pause = *new PauseWake;

// JavaScript thread only.
int g_nOnLoop = 0;
void (*g_pTeardownDone)(void*) = nullptr;
void* g_pTeardownArg = nullptr;
std::vector<const void*>& g_listenersToComplete = *new std::vector<const void*>;

void (*g_pOnEnded)() = nullptr;
void (*g_pOnCompleted)(const void*) = nullptr;

void finishTeardownIfIdle() {
  if (g_nOnLoop != 0 || g_pTeardownDone == nullptr) return;
  auto done = g_pTeardownDone;
  g_pTeardownDone = nullptr;
  done(g_pTeardownArg);
}

}  // namespace

EListenState state() { return g_eListenState.load(); }

bool running() { return g_eListenState.load() == eListenRunning; }

void listenerQueued() {
  g_eListenState.store(eListenRunning);
  g_nLiveListeners.fetch_add(1);
}

void listenerEnded() {
  g_eListenState.store(eListenIdle);
  g_nLiveListeners.fetch_sub(1);
  if (g_pOnEnded != nullptr) g_pOnEnded();
}

bool listening() { return g_nLiveListeners.load() != 0; }

void requestStop() {
  g_eListenState.store(eListenStopRequested);
  { std::lock_guard<std::mutex> lock(g_pause.m_mutex); }
  g_pause.m_wake.notify_all();
}

// Whether one is must be read before the request: a listener woken from
// its pause may be gone before a later look.
bool askToStop() {
  const bool wasListening = listening();
  requestStop();
  if (!wasListening) g_eListenState.store(eListenIdle);
  return wasListening;
}

void stopAndWait() {
  if (!askToStop()) return;
  do {
    usleep(30000);
  } while (listening());
  parkIfExiting();
}

bool stopForExit() {
  if (!listening()) return false;
  requestStop();
  while (listening()) usleep(1000);
  logAddon("listener stopped at exit");
  return true;
}

void pause(int32_t ms) {
  if (ms <= 0) return;
  std::unique_lock<std::mutex> lock(g_pause.m_mutex);
  g_pause.m_wake.wait_for(lock, std::chrono::milliseconds(ms), [] { return !running(); });
}

void waitFor(bool (*ready)(const void*), const void* arg) {
  std::unique_lock<std::mutex> lock(g_pause.m_mutex);
  g_pause.m_wake.wait(lock, [ready, arg] { return !running() || ready(arg); });
}

void wake() {
  { std::lock_guard<std::mutex> lock(g_pause.m_mutex); }
  g_pause.m_wake.notify_all();
}

void enterListenerThread() { t_bListenerThread = true; }
void leaveListenerThread() { t_bListenerThread = false; }
bool onListenerThread() { return t_bListenerThread; }

void beginExit() { g_bExiting.store(true); }
bool exitUnderWay() { return g_bExiting.load(); }

void awaitTheExit() {
  for (;;) ::pause();
}

void onLoopAdded() { ++g_nOnLoop; }

void onLoopRemoved() {
  --g_nOnLoop;
  finishTeardownIfIdle();
}

void deferTeardown(void (*done)(void*), void* arg) {
  g_pTeardownDone = done;
  g_pTeardownArg = arg;
  finishTeardownIfIdle();
}

bool teardownPending() { return g_pTeardownDone != nullptr; }

void awaitCompletion(const void* listener) { g_listenersToComplete.push_back(listener); }

const std::vector<const void*>& awaitingCompletion() { return g_listenersToComplete; }

void completed(const void* listener) {
  auto& list = g_listenersToComplete;
  list.erase(std::remove(list.begin(), list.end(), listener), list.end());
  if (g_pOnCompleted != nullptr) g_pOnCompleted(listener);
}

void reserveCompletion() { g_listenersToComplete.reserve(g_listenersToComplete.size() + 1); }

void observe(void (*ended)(), void (*completedListener)(const void*)) {
  g_pOnEnded = ended;
  g_pOnCompleted = completedListener;
}

}  // namespace ListenState
