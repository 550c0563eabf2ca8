// The example backend (examples/backend) against the backend contract,
// through its C exports, including what the add-on never exercises: small
// capacities, null arguments, the stop.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../examples/backend/sarnwick.h"
#include "support.h"

namespace {

// SetUpTestSuite registers this path and the "folder" case in Functions expects it back, spelled
// out there a second time as a JSON string. Change both together.
constexpr const char* kFolder = "/opt/example/folder";

// Entry points looked up by name with dlsym. The casts that fill these pointers check nothing, so
// each signature here must match the library's export exactly.
struct Exports {
  int (*setDllDirectory)(const char*);
  int (*startSaving)();
  int (*call)(const char*, const char*, const char*);
  int (*stop)();
  int (*poll)(char*, int, int*);
};

// Linux lists one directory per thread of the process under /proc/self/task, so counting the
// entries other than "." and ".." gives the number of live threads.
int threadCount() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// The tests share one loaded library, one set of function pointers and one result queue. A test
// queues work with x.call and collects it with next(), or does both through run(). Because
// TearDown stops the engine after each test, unread results do not reach the following one.
class ExampleBackend : public testing::Test {
 protected:
  // The library keeps its registration for the whole process (it is never
  // unloaded), so it is opened and registered once for all tests.
  static void SetUpTestSuite() {
    void* library = dlopen(KORVANE_TEST_BACKENDS "/example/libsarnwick.so", RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    x.setDllDirectory = reinterpret_cast<int (*)(const char*)>(dlsym(library, "setDllDirectory"));
    x.startSaving = reinterpret_cast<int (*)()>(dlsym(library, "startSavingExecuteResult_CharStr"));
    x.call = reinterpret_cast<int (*)(const char*, const char*, const char*)>(
        dlsym(library, "callAsyncFunction_CharStr"));
    x.stop = reinterpret_cast<int (*)()>(dlsym(library, "stopAsyncEngine_CharStr"));
    x.poll = reinterpret_cast<int (*)(char*, int, int*)>(
        dlsym(library, "getAsyncExecuteResult_CharStr"));
    // The baseline for the stop test: it has to be read before the first x.call, so that no worker
    // thread can be included in it.
    threadsBeforeAnyCall = threadCount();
    // This must come before startSaving, since the refusal can be seen only while nothing is
    // registered. The answers are stored here and checked later in the registration test, because
    // this setup runs once.
    callBeforeSaving = x.call("echo", "early", "cb");
    setDllDirectoryAnswer = x.setDllDirectory(kFolder);
    startSavingAnswer = x.startSaving();
  }

  // Stop has to answer OK even after tests that never had a call accepted, such as
  // BadArgumentsAreRefused.
  void TearDown() override { EXPECT_EQ(x.stop(), SARNWICK_OK); }

  // The next result, polled with `capacity` until one comes or 2 s pass.
  static std::string next(int capacity = 1048576, int* status = nullptr, int* length = nullptr) {
    // The extra byte past the capacity is a guard: it must still be '#' after the poll, or the
    // library wrote beyond the size it was given.
    std::vector<char> buffer(static_cast<size_t>(capacity) + 1, '#');
    int size = -1;
    int answer = SARNWICK_NOTHING_WAITING;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      answer = x.poll(buffer.data(), capacity, &size);
      // Any other answer ends the wait, errors included. Only an empty queue is polled again, and
      // after 2 s the status stays SARNWICK_NOTHING_WAITING.
      if (answer != SARNWICK_NOTHING_WAITING) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status != nullptr) *status = answer;
    if (length != nullptr) *length = size;
    // This text can equal no expected JSON, so a timeout or refusal shows up as a readable
    // mismatch in the calling test.
    if (answer != SARNWICK_OK) return "<status " + std::to_string(answer) + ">";
    EXPECT_GE(size, 1);
    EXPECT_LE(size, capacity);
    // For a text of 5 bytes the size is 6 and the NUL sits at index 5; the returned string leaves
    // it out.
    EXPECT_EQ(buffer[static_cast<size_t>(size) - 1], '\0') << "the length counts the NUL";
    EXPECT_EQ(buffer[static_cast<size_t>(capacity)], '#') << "wrote past the capacity";
    return std::string(buffer.data(), static_cast<size_t>(size) - 1);
  }

  // Polls once, after giving the workers a moment: no result, buffer and
  // length untouched.
  static bool nothingWaits() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char buffer[64] = "untouched";
    // Neither this value nor the buffer text is a plausible result, so a write by an empty poll
    // would be noticed.
    int length = -7;
    return x.poll(buffer, sizeof buffer, &length) == SARNWICK_NOTHING_WAITING &&
           std::strcmp(buffer, "untouched") == 0 && length == -7;
  }

  static std::string run(const std::string& name, const std::string& param,
                         const std::string& callback = "cb") {
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // next() takes whichever result comes first, so no other call may be pending when run() is
    // used.
    EXPECT_EQ(x.call(name.c_str(), param.c_str(), callback.c_str()), SARNWICK_OK);
    return next();
  }

  static Exports x;
  static int threadsBeforeAnyCall;
  static int callBeforeSaving;
  static int setDllDirectoryAnswer;
  static int startSavingAnswer;
};

Exports ExampleBackend::x;
int ExampleBackend::threadsBeforeAnyCall;
int ExampleBackend::callBeforeSaving;
int ExampleBackend::setDllDirectoryAnswer;
int ExampleBackend::startSavingAnswer;

// The result goes in as raw JSON: strings must bring their own quotes and escapes, numbers stand
// bare. The callback is fixed to "cb", and the comparison is on exact text, so key order and
// spacing count.
std::string ok(const std::string& function, const std::string& resultJson) {
  return "{\"callback\":\"cb\",\"function\":\"" + function +
         "\",\"ok\":true,\"result\":" + resultJson + "}";
}

// The message is quoted but not escaped, so it must contain nothing that JSON would need to
// escape.
std::string error(const std::string& function, const std::string& message) {
  return "{\"callback\":\"cb\",\"function\":\"" + function + "\",\"ok\":false,\"error\":\"" +
         message + "\"}";
}

TEST_F(ExampleBackend, RegistrationAnswersAndCallsBeforeSavingAreRefused) {
  EXPECT_EQ(setDllDirectoryAnswer, SARNWICK_REGISTERED);
  EXPECT_EQ(startSavingAnswer, SARNWICK_REGISTERED);
  EXPECT_EQ(callBeforeSaving, SARNWICK_NOT_STARTED);
  EXPECT_TRUE(nothingWaits()) << "the refused call left a result";
}

TEST_F(ExampleBackend, Functions) {
  const std::string sleepUsage = "sleep wants a whole number of milliseconds from 0 to 60000";
  // "upper" is expected to change ASCII letters only, leaving the two bytes C3 A9 as they are.
  // Those literals are split because a following "f" or "F" would otherwise be read as part of the
  // hex escape. For "sleep", 60001 is just over the limit and 123456 has one digit more than the
  // limit.
  struct Case {
    const char* name;
    const char* param;
    std::string expected;
  } cases[] = {
      {"echo", "hello", ok("echo", "\"hello\"")},
      {"echo", "", ok("echo", "\"\"")},
      {"upper",
       "abc D\xC3\xA9"
       "f 1",
       ok("upper",
          "\"ABC D\xC3\xA9"
          "F 1\"")},
      {"wordcount", "  two\twords\n", ok("wordcount", "2")},
      {"wordcount", "", ok("wordcount", "0")},
      {"wordcount", "one", ok("wordcount", "1")},
      {"sleep", "5", ok("sleep", "5")},
      {"sleep", "0", ok("sleep", "0")},
      {"sleep", "", error("sleep", sleepUsage)},
      {"sleep", "x", error("sleep", sleepUsage)},
      {"sleep", "-1", error("sleep", sleepUsage)},
      {"sleep", "60001", error("sleep", sleepUsage)},
      {"sleep", "123456", error("sleep", sleepUsage)},
      {"folder", "", ok("folder", "\"/opt/example/folder\"")},
      {"nosuch", "x", error("nosuch", "unknown function")},
      {"", "x", error("", "unknown function")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.name, c.param), c.expected) << c.name << "(" << c.param << ")";
  }
}

TEST_F(ExampleBackend, ResultTextsAreValidJson) {
  struct Case {
    const char* what;
    std::string param;
    std::string expected;  // the "result" value
  } cases[] = {
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
      {"other control bytes", "\x01\x1f", "\"\\u0001\\u001f\""},
      {"DEL and slash stay", "\x7f/", "\"\x7f/\""},
      {"valid UTF-8 stays", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a stray continuation byte",
       "a\x80"
       "b",
       "\"a\\ufffdb\""},
      {"a byte that starts nothing", "\xFF", "\"\\ufffd\""},
      {"a sequence cut by the end", "a\xE2\x82", "\"a\\ufffd\\ufffd\""},
      {"an overlong form", "\xC0\x80", "\"\\ufffd\\ufffd\""},
      {"an overlong three-byte form", "\xE0\x80\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"a surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"the highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run("echo", c.param), ok("echo", c.expected)) << c.what;
  }
  // Written out in full because ok() always uses "cb"; here the callback itself needs escaping.
  EXPECT_EQ(
      run("echo", "x", "say \"hi\"\n"),
      "{\"callback\":\"say \\\"hi\\\"\\n\",\"function\":\"echo\",\"ok\":true,\"result\":\"x\"}");
}

TEST_F(ExampleBackend, PollHandsOutOneResultPerCallAndNothingWhenEmpty) {
  EXPECT_TRUE(nothingWaits());
  ASSERT_EQ(x.call("echo", "one", "cb"), SARNWICK_OK);
  ASSERT_EQ(x.call("echo", "two", "cb"), SARNWICK_OK);
  std::vector<std::string> got = {next(), next()};
  // Two workers may finish in either order, so the results are sorted before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{ok("echo", "\"one\""), ok("echo", "\"two\"")}));
  EXPECT_TRUE(nothingWaits());
}

TEST_F(ExampleBackend, ResultsNeverPassTheCapacity) {
  const std::string text = ok("echo", "\"" + std::string(100, 'a') + "\"");
  // The text is 157 bytes, so with its NUL it needs a capacity of 158. At 157 the error text, 132
  // bytes plus NUL, still fits; the 100 letters make the result longer than the error that
  // replaces it.
  const int fit = static_cast<int>(text.size()) + 1;
  const std::string tooLarge =
      error("echo", "result of " + std::to_string(text.size()) +
                        " bytes and its NUL do not fit the caller's buffer of " +
                        std::to_string(fit - 1) + " bytes");
  struct Case {
    const char* what;
    int capacity;
    std::string expected;
  } cases[] = {
      {"text and NUL fill the buffer exactly", fit, text},
      {"one byte short: an error result instead", fit - 1, tooLarge},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(x.call("echo", std::string(100, 'a').c_str(), "cb"), SARNWICK_OK);
    int length = 0;
    EXPECT_EQ(next(c.capacity, nullptr, &length), c.expected) << c.what;
    EXPECT_EQ(length, static_cast<int>(c.expected.size()) + 1) << c.what;
  }
}

TEST_F(ExampleBackend, AResultThatCannotEvenBeReportedWaitsForALargerBuffer) {
  ASSERT_EQ(x.call("echo", std::string(100, 'a').c_str(), "cb"), SARNWICK_OK);
  int status = 0;
  // With 16 bytes neither the result nor the error about it fits, so only the status matters here.
  next(16, &status);
  EXPECT_EQ(status, SARNWICK_BUFFER_TOO_SMALL);
  // rfind with position 0 tests for a prefix. The 157-byte result would fit into 1024, yet an
  // error is expected: the failed poll turns the result into an error, which then stays queued.
  EXPECT_EQ(next(1024).rfind("{\"callback\":\"cb\",\"function\":\"echo\",\"ok\":false,", 0), 0u);
}

TEST_F(ExampleBackend, BadArgumentsAreRefused) {
  char buffer[16];
  int length = 0;
  EXPECT_EQ(x.setDllDirectory(nullptr), SARNWICK_BAD_ARGUMENT);
  EXPECT_EQ(x.call(nullptr, "p", "c"), SARNWICK_BAD_ARGUMENT);
  EXPECT_EQ(x.call("echo", nullptr, "c"), SARNWICK_BAD_ARGUMENT);
  EXPECT_EQ(x.call("echo", "p", nullptr), SARNWICK_BAD_ARGUMENT);
  EXPECT_EQ(x.poll(nullptr, 16, &length), SARNWICK_BAD_ARGUMENT);
  EXPECT_EQ(x.poll(buffer, 16, nullptr), SARNWICK_BAD_ARGUMENT);
  EXPECT_EQ(x.poll(buffer, 0, &length), SARNWICK_BAD_ARGUMENT);
  EXPECT_EQ(x.poll(buffer, -1, &length), SARNWICK_BAD_ARGUMENT);
}

TEST_F(ExampleBackend, TextsAreCopiedBeforeTheCallReturns) {
  // Keep every worker busy so that the echo runs only after its texts were
  // overwritten here.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(x.call("sleep", "100", "busy"), SARNWICK_OK);
  char name[] = "echo";
  char param[] = "original";
  char callback[] = "cb";
  ASSERT_EQ(x.call(name, param, callback), SARNWICK_OK);
  // The last byte is spared so that each text keeps its NUL. A worker reading these buffers late
  // would see the name "zzzz" and not "echo".
  std::memset(name, 'z', sizeof name - 1);
  std::memset(param, 'z', sizeof param - 1);
  std::memset(callback, 'z', sizeof callback - 1);
  std::vector<std::string> got;
  // Four sleeps and the echo make five results, in no fixed order, so the echo is searched for
  // among them.
  for (int i = 0; i < 5; ++i) got.push_back(next());
  EXPECT_NE(std::find(got.begin(), got.end(), ok("echo", "\"original\"")), got.end());
}

TEST_F(ExampleBackend, StopEndsALongCallJoinsTheWorkersAndDropsResults) {
  ASSERT_EQ(x.call("echo", "left over", "cb"), SARNWICK_OK);
  ASSERT_EQ(x.call("sleep", "20000", "cb"), SARNWICK_OK);
  // Time for the workers to start, for the echo to leave its result unread and for the sleep to be
  // under way when stop is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(threadCount(), threadsBeforeAnyCall);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(x.stop(), SARNWICK_OK);
  // The sleep would last 20 s, so returning within 1 s shows that stop interrupts a running call
  // instead of waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // A joined thread can still be listed in /proc for a moment after the
  // join returns (the kernel reaps it just after it clears its id).
  EXPECT_TRUE(korvane_test::WaitFor([] { return threadCount() == threadsBeforeAnyCall; }))
      << threadCount() << " threads, " << threadsBeforeAnyCall << " before any call";
  // Neither the unread echo nor the interrupted sleep may leave a result behind.
  EXPECT_TRUE(nothingWaits());
  EXPECT_EQ(run("echo", "again"), ok("echo", "\"again\"")) << "a call after a stop starts it again";
}

}  // namespace
