// The poll loop and its queue, driven by a scripted poll in place of the
// backend's and delivered in turns by the test, with a clock of its own: a
// turn's budget in time and in count, the order of results and reports,
// every result queued before the run ended delivered, the wake-up sent
// again for what a turn leaves, a full bound that keeps results in the
// backend, and the texts' bytes and ASCII flag.
//
// The loop writes log lines for its results, so each case runs in a forked
// child (support.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/BackendReport.h"
#include "core/PollLoop.h"
#include "core_support.h"
#include "support.h"

namespace {

using korvane_test::FakeHost;
using korvane_test::RunInChild;
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The turns' clock: moved on by the deliveries only.
std::atomic<int64_t> g_nowNs{0};
Waiter::Clock::time_point FakeNow() { return Waiter::Clock::time_point(nanoseconds(g_nowNs)); }

// A backend's poll that hands out its results one a poll, then finds
// nothing. Gated, each result waits until the test allows it (or the run's
// stop).
class ScriptedBackend {
 public:
  ScriptedBackend(Lines results, std::shared_ptr<Waiter> waiter, bool gated)
      : m_results(std::move(results)), m_pWaiter(std::move(waiter)), m_bGated(gated) {}

  PollLoop::Poll poll() {
    return [this](char* buffer, int capacity, int& length) {
      note([this] { ++m_nPolls; });
      const size_t next = m_nGiven;
      if (m_bGated && next < m_results.size()) {
        m_pWaiter->waitUntil([this, next] { return m_nAllowed.load() > next; });
      }
      if (next < m_results.size() && (!m_bGated || m_nAllowed.load() > next)) {
        const std::string& text = m_results[next];
        if (static_cast<int>(text.size()) >= capacity) ADD_FAILURE() << "result too large";
        std::memcpy(buffer, text.data(), text.size());
        length = static_cast<int>(text.size()) + 1;  // with its NUL, as backends count
        ++m_nGiven;
        return 0;
      }
      if (next == m_results.size()) note([this] { m_bExhausted = true; });
      length = 0;
      return 1;  // nothing to hand out
    };
  }

  // Lets `count` more results out.
  void allow(size_t count) {
    m_nAllowed += count;
    m_pWaiter->wake();
  }
  // Until the poll after `count` results has begun: they are all queued.
  void awaitPolls(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_nPolls >= count; })) {
      ADD_FAILURE() << "no poll " << count;
    }
  }
  void awaitExhausted() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_bExhausted; })) {
      ADD_FAILURE() << "the results were not all handed out";
    }
  }

 private:
  template <typename F>
  void note(F change) {
    std::lock_guard<std::mutex> lock(m_mutex);
    change();
    m_cv.notify_all();
  }

  const Lines m_results;
  const std::shared_ptr<Waiter> m_pWaiter;
  const bool m_bGated;
  size_t m_nGiven = 0;  // the poll thread's
  std::atomic<size_t> m_nAllowed{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_nPolls = 0;
  bool m_bExhausted = false;
};

// What the JavaScript side was given, one entry a block.
struct Got {
  std::string text;  // or the report's code
  bool report = false;
  bool ascii = false;
  bool external = false;
};

// A life with one run, its poll loop on a thread, and the host's side.
struct Listening {
  Listening(Lines results, bool gated, DeliveryTurns turns, bool tellFaults = false)
      : life(host),
        run(life.newRun()),
        wake(host.newSignal([] {})),
        backend(std::move(results), run->m_pWaiter, gated),
        loop(life, run, 60000, tellFaults, *wake, backend.poll(), turns) {
    life.beginRun(run);
    thread = std::thread([this] { loop.run(); });
  }
  ~Listening() {
    if (thread.joinable()) end();
  }
  // Stops the run and waits for its loop's end.
  void end() {
    life.endRunning();
    thread.join();
    runOver = true;
  }

  // One turn; each result is done with at once, as a callback that returns.
  bool turn(nanoseconds advance = nanoseconds(0)) {
    const int sendsBefore = host.sends(0);
    size_t count = 0;
    const bool more = loop.deliverTurn([&](Block& block) {
      ++count;
      g_nowNs += advance.count();
      Got got;
      if (block.m_pFault != nullptr) {
        got.report = true;
        got.text = block.m_pFault->code != nullptr ? block.m_pFault->code : "";
      } else {
        const ResultText& text = block.m_text;
        if (text.size() > 0) got.text.assign(text.data(), text.size());
        got.ascii = text.ascii();
        got.external = text.external();
        loop.bound()->taken(text.size());
      }
      delivered.push_back(std::move(got));
    });
    perTurn.push_back(count);
    // A turn that leaves blocks asks for the next; one that found the queue
    // empty asks for nothing. Told apart only once the loop sends nothing.
    if (runOver) {
      EXPECT_EQ(host.sends(0) - sendsBefore, more ? 1 : 0) << "turn " << perTurn.size();
    }
    return more;
  }
  void drain(nanoseconds advance = nanoseconds(0)) {
    while (turn(advance)) {
    }
  }
  Lines texts() const {
    Lines all;
    for (const Got& got : delivered) all.push_back(got.report ? "report " + got.text : got.text);
    return all;
  }

  FakeHost host;
  ListenerLife life;
  const std::shared_ptr<ListenRun> run;
  const std::unique_ptr<Signal> wake;
  ScriptedBackend backend;
  PollLoop loop;
  std::thread thread;
  std::vector<Got> delivered;
  std::vector<size_t> perTurn;
  // Set once the loop is over, or while it waits in a poll the test holds.
  bool runOver = false;
};

Lines Numbered(size_t count) {
  Lines results;
  for (size_t i = 0; i < count; ++i) results.push_back("r" + std::to_string(i));
  return results;
}

struct TurnCase {
  const char* name;
  nanoseconds budget;
  nanoseconds perDelivery;  // the clock's step at each delivery
  int maxResults;
  size_t results;
  std::vector<size_t> perTurn;
  // Set once the loop is over, or while it waits in a poll the test holds.
  bool runOver = false;
};

TEST(PollLoopDeathTest, ATurnEndsAtItsBudgetInTimeOrInCount) {
  RunInChild([] {
    const TurnCase cases[] = {
        {"count", std::chrono::seconds(1), nanoseconds(0), 7, 20, {7, 7, 6}},
        {"count, even turns", std::chrono::seconds(1), nanoseconds(0), 5, 10, {5, 5}},
        {"time", milliseconds(3), milliseconds(1), 1000, 10, {3, 3, 3, 1}},
        {"time, one result longer than the budget",
         milliseconds(3),
         milliseconds(5),
         1000,
         3,
         {1, 1, 1}},
        {"count before time", milliseconds(3), milliseconds(1), 2, 5, {2, 2, 1}},
        {"the figures", kTurnBudget, nanoseconds(0), kTurnMaxResults, 1010, {1000, 10}},
    };
    for (const TurnCase& c : cases) {
      SCOPED_TRACE(c.name);
      Listening l(Numbered(c.results), false, DeliveryTurns{c.budget, c.maxResults, &FakeNow});
      l.backend.awaitExhausted();
      l.end();
      l.drain(c.perDelivery);
      EXPECT_EQ(l.perTurn, c.perTurn);
      EXPECT_EQ(l.texts(), Numbered(c.results));
      EXPECT_FALSE(l.turn()) << "all was delivered";
    }
  });
}

// Results queued while turns go on, and the last ones queued just before
// the run's end, all come, in order.
TEST(PollLoopDeathTest, NothingQueuedBeforeTheRunsEndIsLost) {
  RunInChild([] {
    Listening l(Numbered(12), true, DeliveryTurns{std::chrono::seconds(1), 3, &FakeNow});
    // The loop waits in a poll whenever the test delivers.
    l.runOver = true;
    l.backend.allow(5);
    l.backend.awaitPolls(6);
    EXPECT_GE(l.host.sends(0), 1) << "the first result woke the JavaScript thread";
    EXPECT_TRUE(l.turn());
    l.backend.allow(5);
    l.backend.awaitPolls(11);
    EXPECT_TRUE(l.turn());
    EXPECT_TRUE(l.turn());
    l.backend.allow(2);
    l.backend.awaitPolls(13);
    l.end();
    l.drain();
    EXPECT_EQ(l.texts(), Numbered(12));
    EXPECT_EQ(l.perTurn, (std::vector<size_t>{3, 3, 3, 3}));
  });
}

// The bound fills long before the results end: the rest wait in the
// backend and come when the host has taken enough, none lost, in order.
TEST(PollLoopDeathTest, AFullBoundKeepsResultsInTheBackendUntilThereIsRoom) {
  RunInChild([] {
    constexpr size_t kResults = 2500;
    Listening l(Numbered(kResults), false, DeliveryTurns{std::chrono::seconds(1), 100, &FakeNow});
    while (l.delivered.size() < kResults) {
      const int seen = l.host.sends(0);
      l.drain();
      if (l.delivered.size() < kResults && !l.host.awaitSent(0, seen + 1)) break;
    }
    l.backend.awaitExhausted();
    l.end();
    l.drain();
    EXPECT_EQ(l.texts(), Numbered(kResults));
    EXPECT_FALSE(l.loop.bound()->isFull());
  });
}

TEST(PollLoopDeathTest, TheEndByTheHostsExitHooksIsToldAfterEveryResult) {
  RunInChild([] {
    const std::string code = BackendReports::ofEndedByExitHooks("").code;
    Listening l(Numbered(5), false, DeliveryTurns{std::chrono::seconds(1), 2, &FakeNow}, true);
    l.backend.awaitExhausted();
    EXPECT_TRUE(l.life.stopForHostEnding());
    l.thread.join();
    l.runOver = true;
    l.drain();
    Lines expected = Numbered(5);
    expected.push_back("report " + code);
    EXPECT_EQ(l.texts(), expected);
    EXPECT_TRUE(l.life.resumeAfterHostEnding());

    // An ordinary stop tells nothing.
    Listening stopped(Numbered(2), false, DeliveryTurns{std::chrono::seconds(1), 2, &FakeNow},
                      true);
    stopped.backend.awaitExhausted();
    stopped.end();
    stopped.drain();
    EXPECT_EQ(stopped.texts(), Numbered(2));
  });
}

// A text of `size` bytes, ASCII unless a two-byte character is put at
// `at` (-1: none; -2: the last two bytes).
std::string Text(size_t size, long at) {
  std::string text(size, 'a');
  for (size_t i = 0; i < size; i += 7) text[i] = static_cast<char>('0' + i % 10);
  if (at != -1) text.replace(at == -2 ? size - 2 : static_cast<size_t>(at), 2, "\xc3\xa9");
  return text;
}

struct TextCase {
  const char* name;
  std::string text;
  bool ascii;
};

TEST(PollLoopDeathTest, ResultsKeepTheirBytesAndTellWhetherTheyAreAscii) {
  RunInChild([] {
    constexpr size_t kKiB = 1024;
    const TextCase cases[] = {
        {"one byte", "a", true},
        {"two-byte character", "\xc3\xa9", false},
        {"three-byte characters", "\xe6\x97\xa5\xe6\x9c\xac", false},
        {"64 bytes, character at 48", Text(64, 48), false},
        {"64 bytes", Text(64, -1), true},
        {"200 KiB, in a block of the pool", Text(200 * kKiB, -1), true},
        {"200 KiB, character at the end", Text(200 * kKiB, -2), false},
        {"700 KiB, the poll buffer's own block", Text(700 * kKiB, -1), true},
        {"700 KiB, character at 48", Text(700 * kKiB, 48), false},
        {"700 KiB, character at the end", Text(700 * kKiB, -2), false},
        {"the largest result", Text(kResultCapacity - 1, -1), true},
    };
    Lines texts;
    for (const TextCase& c : cases) texts.push_back(c.text);
    Listening l(texts, false, DeliveryTurns{std::chrono::seconds(1), 1000, &FakeNow});
    l.backend.awaitExhausted();
    l.end();
    l.drain();
    ASSERT_EQ(l.delivered.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      const Got& got = l.delivered[i];
      EXPECT_TRUE(got.text == cases[i].text) << "the bytes differ";
      EXPECT_EQ(got.ascii, cases[i].ascii);
      EXPECT_EQ(got.external, cases[i].ascii && got.text.size() >= kExternalTextMinBytes);
    }
  });
}

}  // namespace
