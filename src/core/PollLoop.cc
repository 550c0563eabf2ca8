// The listener's poll loop and its queue. run() and everything it calls run
// on the listener's pool thread; deliverTurn and takeQueued on the
// JavaScript thread. The queue and the bound's counts are what the two
// share.
#include "PollLoop.h"

#include <cstring>
#include <new>
#include <utility>

#include "DllCaller.h"
#include "GUILog.h"
#include "PollBuffer.h"

namespace {

// A wake-up of the JavaScript thread costs its waker about as much as a log
// line. Results that a backend hands out poll after poll share one: a result
// that follows another from a poll that took less than kQuickPoll is held
// for the next poll, at most this many, this long. A lone result is woken
// at once. A held result waits for the next poll, so a backend whose quick
// polls turn into a blocking one delays it by that poll.
constexpr int kHeldMax = 64;
constexpr auto kHeldFor = std::chrono::microseconds(100);
constexpr auto kQuickPoll = std::chrono::microseconds(50);

int pollBackend(char* buffer, int capacity, int& length) {
  return ModuleCaller_Backend::getInstance().do_getAsyncExecuteResult_CharStr(buffer, capacity,
                                                                              length);
}

}  // namespace

PollLoop::PollLoop(ListenerLife& life, std::shared_ptr<ListenRun> run, int32_t intervalMs,
                   bool tellFaults, Signal& wake, Poll poll, Turns turns)
    : m_life(life),
      m_pRun(std::move(run)),
      m_nIntervalMs(intervalMs),
      m_bTellFaults(tellFaults),
      m_wake(wake),
      m_poll(poll ? std::move(poll) : Poll(pollBackend)),
      m_turns(turns),
      m_pBound(std::make_shared<ResultBound>(m_pRun->m_pWaiter)) {}

void PollLoop::run() {
  Waiter& waiter = *m_pRun->m_pWaiter;
  ListenerLife::enterListenerThread();
  std::unique_ptr<PollBuffer> buffer(new (std::nothrow) PollBuffer);
  if (buffer != nullptr && buffer->data() == nullptr) buffer.reset();
  if (buffer == nullptr) logAddon("no memory for the result buffer, listener ends");
  // Whether this stretch of waiting for room has been told already.
  bool heldBackTold = false;
  while (buffer != nullptr && !waiter.stopped()) {
    int length = 0;
    int status = -1;
    try {
      if (m_pBound->isFull()) {
        // The results stay in the backend, in their order, until there is
        // room for them.
        wakeForHeld();
        if (const auto what = m_pBound->waitForRoom(!heldBackTold)) {
          heldBackTold = true;
          tellHeldBack(*what);
        }
        continue;
      }
      heldBackTold = false;
      if (m_bTellFaults) ModuleCaller_Backend::clearFault();
      const auto polled = Waiter::Clock::now();
      status = m_poll(buffer->data(), kResultCapacity, length);
      // A result right after another, from a poll that came back at once.
      m_bInBurst =
          m_bLastPollGaveResult && status == 0 && Waiter::Clock::now() - polled < kQuickPoll;
      m_bLastPollGaveResult = status == 0;
      if (m_bTellFaults) noteFault(status);
      if (status == 0) {
        sendResult(*buffer, length);
      } else {
        wakeForHeld();
        waiter.pauseFor(std::chrono::milliseconds(m_nIntervalMs));
      }
    } catch (...) {
      // Out of memory for a log line or a result: nothing may leave a pool
      // thread, so wait and poll again.
      wakeForHeld();
      waiter.pauseFor(std::chrono::milliseconds(m_nIntervalMs));
    }
    if (status == 0) buffer->clearAfter(length);
  }
  // Ended by the host's exit hooks: if JavaScript runs again, the process
  // went on, and the application hears why its listener ended.
  if (m_bTellFaults && m_life.state() == ListenerLife::State::kHostEnding) {
    try {
      Block block;
      block.m_pFault = std::make_unique<BackendReport>(
          BackendReports::ofEndedByExitHooks(ModuleCaller_Backend::getInstance().dllPath().m_str));
      push(std::move(block));
    } catch (...) {
      // Without memory the end comes without its reason.
    }
  }
  wakeForHeld();
  buffer.reset();
  ListenerLife::leaveListenerThread();
  m_life.runEnded(*m_pRun);
}

// A report wakes the JavaScript thread at once; a result as wakeForResult
// says.
void PollLoop::push(Block block) {
  const bool report = block.m_pFault != nullptr;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.push_back(std::move(block));
  }
  if (report) wakeDelivery();
}

// Wakes the JavaScript thread unless a delivery is already scheduled or
// running, which takes what is queued.
void PollLoop::wakeDelivery() {
  m_nHeld = 0;
  if (!m_bDeliveryScheduled.exchange(true)) m_wake.send();
}

// After queueing a result: within a burst the wake-up waits for the next
// poll, so that the burst's results share one; it goes out when a poll finds
// nothing or was slow, at kHeldMax results, kHeldFor after the first, and
// before any wait.
void PollLoop::wakeForResult() {
  if (m_bDeliveryScheduled.load()) {
    // A delivery is scheduled or running and takes it.
    m_nHeld = 0;
    return;
  }
  const auto now = Waiter::Clock::now();
  if (m_nHeld == 0) m_tFirstHeld = now;
  ++m_nHeld;
  if (!m_bInBurst || m_nHeld >= kHeldMax || now - m_tFirstHeld >= kHeldFor) wakeDelivery();
}

void PollLoop::wakeForHeld() {
  if (m_nHeld > 0) wakeDelivery();
}

void PollLoop::sendResult(PollBuffer& polled, int length) {
  const char* buffer = polled.data();
  // The text may lack its NUL: the precision keeps the log from reading
  // more than a line holds, far short of the buffer's end.
  logAddon("get Result from dll(%d): %.*s", length, kLogMessageMax, buffer);
  int sendLength = length;
  if (length < 0 || length > kResultCapacity) {
    sendLength = static_cast<int>(strnlen(buffer, kResultCapacity));
    logAddon("Result length %d out of range, sending its text of %d bytes", length, sendLength);
  }
  if (sendLength > 0 && buffer[sendLength - 1] == '\0') --sendLength;
  const size_t size = static_cast<size_t>(sendLength);
  if (ResultText::mustWait(size)) {
    // What is queued must reach JavaScript before the host can let it go.
    wakeForHeld();
    ResultText::awaitRoom(size, m_pRun->m_pWaiter);
  }
  Block block;
  block.m_text = ResultText(polled, size);
  // Counted before it is queued: the JavaScript thread can take it only
  // after that.
  m_pBound->sent(size);
  push(std::move(block));
  wakeForResult();
  logAddon("sent Result to js");
}

// A failed poll of the add-on's own is told once per cause; a poll that
// reached the backend ends the cause.
void PollLoop::noteFault(int status) {
  const char* code = BackendReports::codeOfPoll(status, ModuleCaller_Backend::lastFault());
  const bool same = code == nullptr || m_pLastFaultCode == nullptr
                        ? code == m_pLastFaultCode
                        : std::strcmp(code, m_pLastFaultCode) == 0;
  if (same) return;
  BackendReport report = BackendReports::ofPoll(status, ModuleCaller_Backend::lastFault());
  m_pLastFaultCode = report.code;
  if (report.code == nullptr) return;
  Block block;
  block.m_pFault = std::make_unique<BackendReport>(std::move(report));
  push(std::move(block));
}

// A long wait for room while promises hold results, told in order with the
// results as a notice of its own.
void PollLoop::tellHeldBack(const HeldBack& what) {
  if (!m_bTellFaults) return;
  Block block;
  block.m_pFault = std::make_unique<BackendReport>(BackendReports::ofHeldBack(what));
  push(std::move(block));
}

// All that was queued at once, for one lock a batch. An empty queue ends the
// delivery: the flag is cleared first, then the queue read once more, so
// that a result queued in between (its poller saw the flag still set and
// sent no wake-up) is delivered now.
bool PollLoop::takeQueued() {
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_batch.swap(m_queue);
  }
  if (!m_batch.empty()) return true;
  m_bDeliveryScheduled.store(false);
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_batch.swap(m_queue);
  }
  if (m_batch.empty()) return false;
  // Delivering again; a wake-up sent meanwhile finds the queue empty.
  m_bDeliveryScheduled.store(true);
  return true;
}
