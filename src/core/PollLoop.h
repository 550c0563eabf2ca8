// A listener's core: the poll loop that its pool thread runs, and the queue
// it fills, which the JavaScript thread drains in turns. The host side (the
// worker that runs the loop, the strings and callbacks) is the binding's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "BackendReport.h"
#include "Figures.h"
#include "HostPort.h"
#include "ListenerLife.h"
#include "ResultBound.h"
#include "ResultText.h"

// One block of the queue: a result's text, or a report to tell in order
// with the results.
struct Block {
  ResultText m_text;
  std::unique_ptr<BackendReport> m_pFault;
};

// What one turn of delivery may take: time by `now`, and results.
struct DeliveryTurns {
  std::chrono::nanoseconds budget = kTurnBudget;
  int maxResults = kTurnMaxResults;
  Waiter::Clock::time_point (*now)() = &Waiter::Clock::now;
};

class PollLoop {
 public:
  // A poll: the backend's, by default. Fills `buffer` (capacity bytes) and
  // `length`, gives the status.
  using Poll = std::function<int(char* buffer, int capacity, int& length)>;
  using Turns = DeliveryTurns;

  // JavaScript thread. `wake` reaches the JavaScript thread that delivers;
  // with `tellFaults`, failed polls of the add-on's own and long waits for
  // room are queued as reports.
  PollLoop(ListenerLife& life, std::shared_ptr<ListenRun> run, int32_t intervalMs, bool tellFaults,
           Signal& wake, Poll poll = Poll(), Turns turns = Turns());

  // The pool thread: polls until the run must finish; its last act tells
  // the owner that the run is over.
  void run();

  // JavaScript thread: one turn of delivery, each block to `deliver` in
  // order. False when the queue is empty; true when blocks are left for a
  // later turn, for which the signal has been sent again.
  template <typename Deliver>
  bool deliverTurn(Deliver&& deliver) {
    const auto until = m_turns.now() + m_turns.budget;
    for (int count = 0;; ++count) {
      if (m_batch.empty() && !takeQueued()) return false;
      if (count == m_turns.maxResults || m_turns.now() >= until) {
        // Still delivering: the flag stays set.
        m_wake.send();
        return true;
      }
      Block block = std::move(m_batch.front());
      m_batch.pop_front();
      deliver(block);
    }
  }

  const std::shared_ptr<ResultBound>& bound() const { return m_pBound; }
  const std::shared_ptr<ListenRun>& listenRun() const { return m_pRun; }

 private:
  void push(Block block);
  void sendResult(class PollBuffer& polled, int length);
  void noteFault(int status);
  void tellHeldBack(const HeldBack& what);
  void wakeDelivery();
  void wakeForResult();
  void wakeForHeld();
  bool takeQueued();

  ListenerLife& m_life;
  const std::shared_ptr<ListenRun> m_pRun;
  const int32_t m_nIntervalMs;
  const bool m_bTellFaults;
  Signal& m_wake;
  const Poll m_poll;
  const Turns m_turns;
  const std::shared_ptr<ResultBound> m_pBound;

  // A leaf lock: held only to move blocks in or out.
  std::mutex m_queueMutex;
  std::deque<Block> m_queue;
  // Set by the pool thread when it wakes the JavaScript thread, and while
  // the JavaScript thread delivers; cleared by it when it finds the queue
  // empty. While set, a queued result needs no wake-up of its own.
  std::atomic<bool> m_bDeliveryScheduled{false};

  // Pool thread only: the cause told last (null once a poll reached the
  // backend); results queued without a wake-up yet, since when, whether the
  // last poll gave a result, and whether this one is a burst's.
  const char* m_pLastFaultCode = nullptr;
  int m_nHeld = 0;
  Waiter::Clock::time_point m_tFirstHeld;
  bool m_bLastPollGaveResult = false;
  bool m_bInBurst = false;

  // JavaScript thread only: taken from the queue, not delivered yet; ahead
  // of everything still queued.
  std::deque<Block> m_batch;
};
