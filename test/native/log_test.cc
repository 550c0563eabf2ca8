// The add-on log: line layout, messages written as given, the caller's
// 1022-byte cut, the once-per-process set-up, unwritable folders and two
// threads writing at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "GUILog.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using korvane_test::ChildProcess;
using korvane_test::Lines;
using korvane_test::LogMessages;
using korvane_test::OwnLogFile;
using korvane_test::ReadFile;
using korvane_test::RunInChild;
using korvane_test::TempDir;
using korvane_test::WriteFile;

// The ctime layout without its newline, built independently of the log.
std::string CtimeText(time_t when) {
  struct tm local;
  localtime_r(&when, &local);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
  return text;
}

TEST(LogLine, IsAddonThenLocalCtimeThenTabMessageCrLf) {
  RunInChild([] {
    // Half-hour offset: a line in UTC or in whole hours off would not match.
    setenv("TZ", "IST-5:30", 1);
    tzset();
    const time_t before = time(nullptr);
    outputLog_Addon("hello");
    const time_t after = time(nullptr);

    const std::string text = ReadFile(OwnLogFile());
    bool matched = false;
    for (time_t when = before; when <= after; ++when) {
      matched = matched || text == "[Addon]" + CtimeText(when) + "\thello\r\n";
    }
    EXPECT_TRUE(matched) << text;
  });
}

TEST(LogLine, MessagesAreWrittenAsGiven) {
  RunInChild([] {
    const Lines direct = {"100% %s %d %n %%", "one\ntwo", "tab\there", "\xFF\xFE\xC0 bytes", ""};
    for (const std::string& message : direct) outputLog_Addon(message.c_str());
    logAddon("%s", "50% of\nit");

    Lines expected = direct;
    expected.push_back("50% of\nit");
    EXPECT_EQ(LogMessages(OwnLogFile()), expected);
    // An embedded LF stays a bare LF: the entry spans two physical lines.
    EXPECT_NE(ReadFile(OwnLogFile()).find("\tone\ntwo\r\n"), std::string::npos);
  });
}

// The caller's buffer carries at most 1022 bytes; the log itself cuts nothing.
TEST(LogLine, CallersCutMessagesAt1022Bytes) {
  struct Row {
    size_t length;
    bool throughCaller;
    size_t kept;
  };
  const Row rows[] = {{1021, true, 1021}, {1022, true, 1022}, {1023, true, 1022},
                      {1024, true, 1022}, {5000, true, 1022}, {3000, false, 3000}};
  RunInChild([&] {
    Lines expected;
    char fill = 'a';
    for (const Row& row : rows) {
      const std::string message(row.length, fill++);
      if (row.throughCaller) {
        logAddon("%s", message.c_str());
      } else {
        outputLog_Addon(message.c_str());
      }
      expected.push_back(message.substr(0, row.kept));
    }
    // The limit counts the formatted text, not the argument.
    const std::string path(1100, '/');
    logAddon("try load dll :%s", path.c_str());
    expected.push_back(("try load dll :" + path).substr(0, 1022));

    const Lines messages = LogMessages(OwnLogFile());
    ASSERT_EQ(messages.size(), expected.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].size(), expected[i].size()) << "line " << i;
      EXPECT_EQ(messages[i], expected[i]) << "line " << i;
    }
  });
}

// Lines longer than the stdio buffer take several writes each, so writers
// that did not exclude each other would interleave them. Both threads make the process's first
// calls: a set-up run twice would delete lines already written.
TEST(LogThreads, TwoWritersNeitherTearNorInterleaveLines) {
  RunInChild([] {
    fs::create_directories(OwnLogFile().parent_path());
    WriteFile(OwnLogFile(), "line of an earlier run\r\n");
    constexpr int kLines = 300;
    const auto message = [](char tag, int index) {
      return std::string(1, tag) + std::to_string(index) + ":" + std::string(20000, tag);
    };
    std::atomic<int> ready{0};
    const auto writer = [&](char tag) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) outputLog_Addon(message(tag, i).c_str());
    };
    std::thread first(writer, 'a');
    std::thread second(writer, 'b');
    first.join();
    second.join();

    int next[2] = {0, 0};
    for (const std::string& line : LogMessages(OwnLogFile())) {
      const int writerIndex = line.empty() ? -1 : line[0] - 'a';
      ASSERT_TRUE(writerIndex == 0 || writerIndex == 1) << line.substr(0, 40);
      ASSERT_EQ(line, message(line[0], next[writerIndex])) << line.substr(0, 40);
      ++next[writerIndex];
    }
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
  });
}

// A relative KORVANE_LOG_DIR names the folder it named at the first line:
// a chdir() afterwards moves nothing.
TEST(LogFolder, RelativeFolderStaysWhereItWasAtTheFirstLine) {
  RunInChild([] {
    const TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    setenv("KORVANE_LOG_DIR", "./rel/logs", 1);
    outputLog_Addon("first");
    const TempDir elsewhere;
    ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
    outputLog_Addon("second");
    EXPECT_EQ(LogMessages(dir.path() / "rel/logs/addon.log"), (Lines{"first", "second"}));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "rel"));
    LogFailure failure;
    EXPECT_FALSE(takeLogFailure(failure));
  });
}

// ---------------------------------------------------------------- the cap

constexpr const char* kSwitchNotice =
    "log continues from addon.log.1, which reached KORVANE_LOG_MAX_BYTES";

// "<tag><index>:" and filler up to `length` bytes of message.
std::string CappedLine(char tag, int index, size_t length) {
  std::string line = std::string(1, tag) + std::to_string(index) + ":";
  line.resize(std::max(length, line.size()), tag);
  return line;
}

// The lines of each writer across addon.log.1 and addon.log, in order,
// with the notices apart. Every line must be one a writer wrote, whole.
struct CappedLog {
  Lines older;
  Lines newer;
  int notices = 0;
  std::map<char, std::vector<int>> indexes;
};

CappedLog ReadCapped(const fs::path& folder, size_t length) {
  CappedLog log;
  if (fs::exists(folder / "addon.log.1")) log.older = LogMessages(folder / "addon.log.1");
  log.newer = LogMessages(folder / "addon.log");
  for (const Lines* part : {&log.older, &log.newer}) {
    for (const std::string& line : *part) {
      if (line.rfind(kSwitchNotice, 0) == 0) {
        ++log.notices;
        continue;
      }
      if (line == "first") continue;
      const size_t colon = line.find(':');
      EXPECT_NE(colon, std::string::npos) << line.substr(0, 40);
      if (colon == std::string::npos) continue;
      const int index = std::atoi(line.c_str() + 1);
      EXPECT_EQ(line, CappedLine(line[0], index, length)) << line.substr(0, 40);
      log.indexes[line[0]].push_back(index);
    }
  }
  return log;
}

// Two threads of one process: one switch (the lines come to between one
// and two caps' worth), after which the two files hold every line, whole
// and once, each file within the cap, and the new one begins with the
// notice.
TEST(LogCap, TwoThreadsLoseNothingAtTheSwitch) {
  RunInChild([] {
    const TempDir dir;
    constexpr size_t kCap = 64 * 1024;
    constexpr size_t kLength = 200;
    constexpr int kLines = 230;  // 2 x 230 lines of 234 bytes: 107,640 bytes
    setenv("KORVANE_LOG_DIR", dir.path().c_str(), 1);
    setenv("KORVANE_LOG_MAX_BYTES", std::to_string(kCap).c_str(), 1);
    std::atomic<int> ready{0};
    const auto writer = [&](char tag) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) outputLog_Addon(CappedLine(tag, i, kLength).c_str());
    };
    std::thread first(writer, 'a');
    std::thread second(writer, 'b');
    first.join();
    second.join();

    const CappedLog log = ReadCapped(dir.path(), kLength);
    EXPECT_EQ(log.notices, 1);
    ASSERT_FALSE(log.newer.empty());
    EXPECT_EQ(log.newer[0].rfind(kSwitchNotice, 0), 0u) << log.newer[0];
    std::vector<int> all(kLines);
    for (int i = 0; i < kLines; ++i) all[i] = i;
    EXPECT_EQ(log.indexes.at('a'), all);
    EXPECT_EQ(log.indexes.at('b'), all);
    EXPECT_LE(fs::file_size(dir.path() / "addon.log.1"), kCap);
    EXPECT_LE(fs::file_size(dir.path() / "addon.log"), kCap);
    LogFailure failure;
    EXPECT_FALSE(takeLogFailure(failure));
  });
}

// Many switches: the older file is replaced each time, and what stands is
// the last lines of each writer, with nothing missing between the two
// files, every file within the cap.
TEST(LogCap, ManySwitchesKeepTheLatestLinesWhole) {
  RunInChild([] {
    const TempDir dir;
    constexpr size_t kCap = 4096;
    constexpr size_t kLength = 300;
    constexpr int kLines = 500;
    setenv("KORVANE_LOG_DIR", dir.path().c_str(), 1);
    setenv("KORVANE_LOG_MAX_BYTES", std::to_string(kCap).c_str(), 1);
    const auto writer = [&](char tag) {
      for (int i = 0; i < kLines; ++i) outputLog_Addon(CappedLine(tag, i, kLength).c_str());
    };
    std::thread first(writer, 'a');
    std::thread second(writer, 'b');
    first.join();
    second.join();

    const CappedLog log = ReadCapped(dir.path(), kLength);
    EXPECT_EQ(log.notices, 2);
    EXPECT_EQ(log.older.at(0).rfind(kSwitchNotice, 0), 0u);
    EXPECT_EQ(log.newer.at(0).rfind(kSwitchNotice, 0), 0u);
    for (const auto& [tag, indexes] : log.indexes) {
      for (size_t i = 1; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], indexes[i - 1] + 1) << tag;
    }
    // The writer that ended last has its last line last.
    const std::string& last = log.newer.back();
    EXPECT_EQ(last, CappedLine(last[0], kLines - 1, kLength)) << last.substr(0, 40);
    EXPECT_LE(fs::file_size(dir.path() / "addon.log.1"), kCap);
    EXPECT_LE(fs::file_size(dir.path() / "addon.log"), kCap);
  });
}

// The first line of a capped log deletes both files of an earlier run.
TEST(LogCap, TheFirstLineDeletesBothFilesOfAnEarlierRun) {
  RunInChild([] {
    const TempDir dir;
    WriteFile(dir.path() / "addon.log", "[Addon]Thu Jan  1 00:00:00 1970\told\r\n");
    WriteFile(dir.path() / "addon.log.1", "[Addon]Thu Jan  1 00:00:00 1970\tolder\r\n");
    setenv("KORVANE_LOG_DIR", dir.path().c_str(), 1);
    setenv("KORVANE_LOG_MAX_BYTES", "10000", 1);
    outputLog_Addon("new");
    EXPECT_EQ(LogMessages(dir.path() / "addon.log"), Lines{"new"});
    EXPECT_FALSE(fs::exists(dir.path() / "addon.log.1"));
  });
}

// ---------------------------------------------------------------- fresh processes

// Logs every line it reads and answers "ok" once the line is written.
[[maybe_unused]] const bool kLogLinesProbe = korvane_test::RegisterProbe("log-lines", [] {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    outputLog_Addon(line);
    std::printf("ok\n");
    std::fflush(stdout);
  }
  return 0;
});

// Reads "<tag> <count>" lines; for each, logs <count> long lines made from
// the tag (see BurstLine) and answers "done" once they are written.
std::string BurstLine(char tag, int index) {
  return std::string(1, tag) + std::to_string(index) + ":" + std::string(20000, tag);
}
[[maybe_unused]] const bool kLogBurstProbe = korvane_test::RegisterProbe("log-burst", [] {
  char tag = 0;
  int count = 0;
  while (std::scanf(" %c %d", &tag, &count) == 2) {
    for (int i = 0; i < count; ++i) outputLog_Addon(BurstLine(tag, i).c_str());
    std::printf("done\n");
    std::fflush(stdout);
  }
  return 0;
});

// Runs copies of this binary from a folder of their own, so that their log
// lands in <folder>/logs/addon.log.
class LogProcess : public ::testing::Test {
 protected:
  LogProcess() { korvane_test::PlaceCopyOfThisBinary(m_exe); }

  std::unique_ptr<ChildProcess> start() {
    return std::make_unique<ChildProcess>(m_exe, Lines{"KORVANE_UNIT_PROBE=log-lines"});
  }
  static void log(ChildProcess& process, const std::string& message) {
    process.sendLine(message);
    EXPECT_EQ(process.readLine(), "ok") << message;
  }
  // Log files anywhere below the temporary folder.
  Lines logFiles() const {
    Lines found;
    for (const auto& entry : fs::recursive_directory_iterator(m_dir.path())) {
      if (entry.path().filename() == "addon.log") found.push_back(entry.path().string());
    }
    return found;
  }

  const TempDir m_dir;
  const fs::path m_bin = m_dir.path() / "bin";
  const fs::path m_exe = m_bin / "app";
  const fs::path m_logFile = m_bin / "logs" / "addon.log";
};

TEST_F(LogProcess, FirstCallOfEachProcessDeletesTheEarlierLog) {
  fs::create_directories(m_logFile.parent_path());
  WriteFile(m_logFile,
            "[Addon]Mon Jan  1 00:00:00 2024\told\r\n[Addon]Mon Jan  1 00:00:01 2024\told\r\n");

  auto first = start();
  log(*first, "first");
  EXPECT_EQ(LogMessages(m_logFile), (Lines{"first"}));
  log(*first, "second");
  EXPECT_EQ(LogMessages(m_logFile), (Lines{"first", "second"}));
  EXPECT_EQ(first->finish(), 0);

  auto next = start();
  log(*next, "third");
  EXPECT_EQ(LogMessages(m_logFile), (Lines{"third"}));
  EXPECT_EQ(next->finish(), 0);
}

// Two processes of one executable share its log with no lock between them:
// each line still lands whole, and each process's lines in its order.
TEST_F(LogProcess, TwoProcessesAppendWholeLinesToOneFile) {
  constexpr int kLines = 300;
  ChildProcess first(m_exe, Lines{"KORVANE_UNIT_PROBE=log-burst"});
  ChildProcess second(m_exe, Lines{"KORVANE_UNIT_PROBE=log-burst"});
  // Each first line deletes the file: set both up before they race.
  first.sendLine("s 1");
  ASSERT_EQ(first.readLine(), "done");
  second.sendLine("t 1");
  ASSERT_EQ(second.readLine(), "done");
  first.sendLine("a " + std::to_string(kLines));
  second.sendLine("b " + std::to_string(kLines));
  EXPECT_EQ(first.readLine(), "done");
  EXPECT_EQ(second.readLine(), "done");
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);

  int next[2] = {0, 0};
  bool sawSecondSetUp = false;
  for (const std::string& line : LogMessages(m_logFile)) {
    if (line == BurstLine('t', 0)) {
      sawSecondSetUp = true;
      continue;
    }
    const int writer = line.empty() ? -1 : line[0] - 'a';
    ASSERT_TRUE(writer == 0 || writer == 1) << line.substr(0, 40);
    ASSERT_EQ(line, BurstLine(line[0], next[writer])) << line.substr(0, 40);
    ++next[writer];
  }
  EXPECT_TRUE(sawSecondSetUp);
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

TEST_F(LogProcess, CreatesItsFolderWith0755AndTheFileWith0666BeforeTheMask) {
  const mode_t previous = umask(022);
  auto process = start();
  umask(previous);
  log(*process, "x");
  EXPECT_EQ(process->finish(), 0);

  EXPECT_EQ(LogMessages(m_logFile), (Lines{"x"}));
  struct stat info;
  ASSERT_EQ(stat(m_logFile.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(m_logFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

struct UnwritableCase {
  const char* name;
  bool stopsRootToo;
  std::function<void(const fs::path& top)> breakFolder;
  std::function<void(const fs::path& top)> repairFolder;
  std::string logFileAfterRepair;  // below the temporary folder
};

void PrintTo(const UnwritableCase& c, std::ostream* out) { *out << c.name; }

class LogUnwritable : public LogProcess, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(LogUnwritable, DropsTheLineAndWritesAgainOnceRepaired) {
  const UnwritableCase& c = GetParam();
  if (!c.stopsRootToo && geteuid() == 0) {
    GTEST_SKIP() << "permission bits do not stop root; the other rows cover the dropped line";
  }
  c.breakFolder(m_dir.path());
  auto process = start();
  log(*process, "dropped");
  EXPECT_EQ(logFiles(), Lines{});
  c.repairFolder(m_dir.path());
  log(*process, "written");
  EXPECT_EQ(process->finish(), 0);

  const fs::path landed = m_dir.path() / c.logFileAfterRepair;
  EXPECT_EQ(logFiles(), Lines{landed.string()});
  EXPECT_EQ(LogMessages(landed), Lines{"written"});
}

const UnwritableCase kUnwritableCases[] = {
    {"LogsIsAPlainFile", true, [](const fs::path& top) { WriteFile(top / "bin/logs", "x"); },
     [](const fs::path& top) {
       fs::remove(top / "bin/logs");
       fs::create_directory(top / "bin/logs");
     },
     "bin/logs/addon.log"},
    {"LogsIsADanglingLink", true,
     [](const fs::path& top) { fs::create_symlink(top / "elsewhere", top / "bin/logs"); },
     [](const fs::path& top) { fs::create_directory(top / "elsewhere"); }, "elsewhere/addon.log"},
    {"LogsIsReadOnly", false,
     [](const fs::path& top) {
       fs::create_directory(top / "bin/logs");
       fs::permissions(top / "bin/logs", fs::perms(0555));
     },
     [](const fs::path& top) { fs::permissions(top / "bin/logs", fs::perms(0755)); },
     "bin/logs/addon.log"},
};
INSTANTIATE_TEST_SUITE_P(Table, LogUnwritable, ::testing::ValuesIn(kUnwritableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The set-up, folder creation included, runs at the first call only.
TEST_F(LogProcess, DoesNotCreateTheFolderAgainAfterTheFirstCall) {
  WriteFile(m_bin / "logs", "x");
  auto process = start();
  log(*process, "dropped at set-up");
  fs::remove(m_bin / "logs");
  log(*process, "dropped, no folder");
  EXPECT_FALSE(fs::exists(m_bin / "logs"));
  fs::create_directory(m_bin / "logs");
  log(*process, "written");
  EXPECT_EQ(process->finish(), 0);
  EXPECT_EQ(LogMessages(m_logFile), Lines{"written"});
}

// Logs every line it reads, then answers what the surface would be told:
// "none", or "<kind> <errno name> <path>".
[[maybe_unused]] const bool kLogStateProbe = korvane_test::RegisterProbe("log-state", [] {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    outputLog_Addon(line);
    LogFailure failure;
    if (takeLogFailure(failure)) {
      const char* kinds[] = {"", "folder", "file", "write", "executable", "replaced", "cap"};
      std::printf("%s %s %s\n", kinds[failure.kind], strerrorname_np(failure.error),
                  failure.path.c_str());
    } else {
      std::printf("none\n");
    }
    std::fflush(stdout);
  }
  return 0;
});

struct StateCase {
  const char* name;
  const char* logDir;  // KORVANE_LOG_DIR below the temporary folder, or none
  std::function<void(const fs::path& top)> before;      // ahead of the first line
  std::function<void(const fs::path& top)> afterFirst;  // after it
  std::string firstAnswer;  // after the first line ("<top>" stands for the folder)
  std::string secondAnswer;
  const char* landed;  // the one addon.log below the folder afterwards, or none
};

void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

class LogState : public LogProcess, public ::testing::WithParamInterface<StateCase> {};

// What the log tells the surface: why the last line failed, once per
// process, and nothing while lines are written. A FIFO without a reader
// never stops the thread that logs.
TEST_P(LogState, TellsTheLastLinesFailureOnce) {
  const StateCase& c = GetParam();
  const std::string top = m_dir.path().string();
  const auto expand = [&](std::string text) {
    for (size_t at; (at = text.find("<top>")) != std::string::npos;) text.replace(at, 5, top);
    return text;
  };
  if (c.before) c.before(m_dir.path());
  Lines env{"KORVANE_UNIT_PROBE=log-state"};
  if (c.logDir != nullptr) env.push_back("KORVANE_LOG_DIR=" + top + "/" + c.logDir);
  ChildProcess process(m_exe, env);
  process.sendLine("first");
  EXPECT_EQ(process.readLine(), expand(c.firstAnswer));
  if (c.afterFirst) c.afterFirst(m_dir.path());
  process.sendLine("second");
  EXPECT_EQ(process.readLine(), expand(c.secondAnswer));
  process.sendLine("third");
  EXPECT_EQ(process.readLine(), "none");
  EXPECT_EQ(process.finish(), 0);
  if (c.afterFirst) return;  // a FIFO is no log to look for
  EXPECT_EQ(logFiles(), c.landed == nullptr ? Lines{} : Lines{top + "/" + c.landed});
}

const StateCase kStateCases[] = {
    {"Written", nullptr, nullptr, nullptr, "none", "none", "bin/logs/addon.log"},
    {"LogsIsAPlainFile", nullptr, [](const fs::path& top) { WriteFile(top / "bin/logs", "x"); },
     nullptr, "file ENOTDIR <top>/bin/logs/addon.log", "none", nullptr},
    {"LogDirBelowAPlainFile", "file/logs",
     [](const fs::path& top) { WriteFile(top / "file", "x"); }, nullptr,
     "folder ENOTDIR <top>/file/logs", "none", nullptr},
    {"LogDirMadeWithItsParents", "a/b/c", nullptr, nullptr, "none", "none", "a/b/c/addon.log"},
    {"FifoWithoutAReader", nullptr, nullptr,
     [](const fs::path& top) {
       ASSERT_EQ(mkfifo((top / "bin/logs/fifo").c_str(), 0644), 0);
       fs::rename(top / "bin/logs/fifo", top / "bin/logs/addon.log");
     },
     "none", "file ENXIO <top>/bin/logs/addon.log", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Table, LogState, ::testing::ValuesIn(kStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads "<tag> <count> <length>" lines; for each, logs <count> lines of
// CappedLine(tag, i, length) and answers "done". "first" logs one line.
[[maybe_unused]] const bool kLogCappedProbe = korvane_test::RegisterProbe("log-capped", [] {
  char text[64];
  while (std::fgets(text, sizeof text, stdin) != nullptr) {
    char tag = 0;
    int count = 0;
    size_t length = 0;
    if (std::sscanf(text, " %c %d %zu", &tag, &count, &length) == 3) {
      for (int i = 0; i < count; ++i) outputLog_Addon(CappedLine(tag, i, length).c_str());
    } else {
      outputLog_Addon("first");
    }
    std::printf("done\n");
    std::fflush(stdout);
  }
  return 0;
});

// Two processes that share the folder and its cap, writing at once: one
// switch, made once (the second finds it made), and every line of both in
// the two files, whole and once. A line a process wrote as the other made
// the switch may land at the end of addon.log.1, so each file keeps within
// the cap and one line more.
TEST_F(LogProcess, TwoProcessesLoseNothingAtTheSwitch) {
  // 2 x 2,300 lines of 234 bytes: 1,076,400 bytes.
  constexpr size_t kCap = 1024 * 1024;
  constexpr size_t kLength = 200;
  constexpr int kLines = 2300;
  const fs::path folder = m_dir.path() / "shared";
  const Lines env{"KORVANE_UNIT_PROBE=log-capped", "KORVANE_LOG_DIR=" + folder.string(),
                  "KORVANE_LOG_MAX_BYTES=" + std::to_string(kCap)};
  ChildProcess first(m_exe, env);
  ChildProcess second(m_exe, env);
  // Each deletes the log of an earlier run at its first line: both first.
  for (ChildProcess* process : {&first, &second}) {
    process->sendLine("first");
    EXPECT_EQ(process->readLine(), "done");
  }
  first.sendLine("a " + std::to_string(kLines) + " " + std::to_string(kLength));
  second.sendLine("b " + std::to_string(kLines) + " " + std::to_string(kLength));
  EXPECT_EQ(first.readLine(), "done");
  EXPECT_EQ(second.readLine(), "done");
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);

  const CappedLog log = ReadCapped(folder, kLength);
  EXPECT_EQ(log.notices, 1);
  std::vector<int> all(kLines);
  for (int i = 0; i < kLines; ++i) all[i] = i;
  EXPECT_EQ(log.indexes.at('a'), all);
  EXPECT_EQ(log.indexes.at('b'), all);
  const size_t longest = 7 + 24 + 1 + kLength + 2;
  EXPECT_LE(fs::file_size(folder / "addon.log.1"), kCap + longest);
  EXPECT_LE(fs::file_size(folder / "addon.log"), kCap + longest);
}

}  // namespace
