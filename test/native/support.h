// Helpers of the native unit tests: temporary folders, files, the log's
// lines, forked children, and copies of this test binary started as probes.
//
// The log and the backend caller keep per-process state (the log path is
// set up once, the registration flags are never cleared), so the runner
// process itself must never write a log line or touch the backend caller:
// every test that does runs its body in a forked child (RunInChild) or in a
// copy of this binary (ChildProcess + RegisterProbe).
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane_test {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A fresh folder under the system's temporary folder, removed with all it
// holds. Its path has no symbolic links in it, so it compares equal to what
// the kernel reports for files below it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "korvane-unit-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return (m_path / name).string(); }

 private:
  fs::path m_path;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The lines of a text file split at LF, without the LFs.
inline Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline fs::path ThisExecutable() { return fs::read_symlink("/proc/self/exe"); }

// The tests find the log beside the runner: a KORVANE_LOG_DIR in the
// caller's environment would move it. A probe keeps the one it was given.
[[maybe_unused]] inline const bool kLogBesideTheRunner =
    std::getenv("KORVANE_UNIT_PROBE") != nullptr || unsetenv("KORVANE_LOG_DIR") == 0;

// Where the log of this runner (and of its forked children) lands.
inline fs::path LogFileOf(const fs::path& executable) {
  return executable.parent_path() / "logs" / "addon.log";
}
inline fs::path OwnLogFile() { return LogFileOf(ThisExecutable()); }

struct LogLine {
  std::string time;
  std::string message;
};

// Parses "[Addon]<time>\t<message>\r\n" lines; a message may hold LFs.
// A malformed line is a test failure.
inline std::vector<LogLine> ParseLog(const std::string& text) {
  static const std::regex timeLayout(
      "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");
  std::vector<LogLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "log does not end in CR LF: " << text.substr(start);
      break;
    }
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    const std::string time = line.substr(0, 7) == "[Addon]" ? line.substr(7, 24) : "";
    if (!std::regex_match(time, timeLayout) || line.size() < 32 || line[31] != '\t') {
      ADD_FAILURE() << "malformed log line: " << line;
      continue;
    }
    lines.push_back(LogLine{time, line.substr(32)});
  }
  return lines;
}

inline Lines LogMessages(const fs::path& logFile) {
  Lines messages;
  for (const LogLine& line : ParseLog(ReadFile(logFile))) messages.push_back(line.message);
  return messages;
}

// Polls until the condition holds; false after a deadline that only a hung
// test reaches.
inline bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs body and exits: 0 when no expectation failed, else 1 with the
// failures printed to stderr (a death-test child reports nothing itself).
[[noreturn]] inline void RunAndExit(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    const ::testing::ScopedFakeTestPartResultReporter capture(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  int failures = 0;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    if (!result.failed()) continue;
    ++failures;
    std::fprintf(stderr, "%s:%d: Failure\n%s\n",
                 result.file_name() != nullptr ? result.file_name() : "?", result.line_number(),
                 result.message());
  }
  _exit(failures == 0 ? 0 : 1);
}

// Runs body in a forked child; the runner shows the child's failures.
inline void RunInChild(const std::function<void()>& body) {
  EXPECT_EXIT(RunAndExit(body), ::testing::ExitedWithCode(0), "");
}

// A copy of this test binary started with KORVANE_UNIT_PROBE=<name> runs
// that probe from a static initializer, before any test, and exits with the
// probe's result. Use: [[maybe_unused]] const bool x = RegisterProbe(...);
inline bool RegisterProbe(const char* name, int (*probe)()) {
  const char* wanted = std::getenv("KORVANE_UNIT_PROBE");
  if (wanted != nullptr && std::strcmp(wanted, name) == 0) {
    const int code = probe();
    std::fflush(stdout);
    _exit(code);
  }
  return false;
}

// Places this test binary at path: a hard link where the file system
// allows one, else a copy.
inline void PlaceCopyOfThisBinary(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::error_code linkFailed;
  fs::create_hard_link(ThisExecutable(), path, linkFailed);
  if (linkFailed) {
    fs::copy_file(ThisExecutable(), path);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
}

// A started program with its stdin and stdout connected to this process.
class ChildProcess {
 public:
  ChildProcess(const fs::path& program, const Lines& extraEnv) {
    int in[2];
    int out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[1], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    Lines env(extraEnv);
    for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    const int failed = posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[1]);
    close(out[1]);
    m_toChild = in[0];
    m_fromChild = out[0];
    if (failed != 0)
      throw std::runtime_error("posix_spawn failed: " + std::string(strerror(failed)));
  }
  ~ChildProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_toChild >= 0) close(m_toChild);
    close(m_fromChild);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void sendLine(const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_EQ(send(m_toChild, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // One line without its LF; empty at the end of the output or on a hang.
  std::string readLine() {
    std::string line;
    char c;
    while (readByte(c) && c != '\n') line += c;
    return line;
  }

  std::string readAll() {
    std::string text;
    char c;
    while (readByte(c)) text += c;
    return text;
  }

  // Ends the child's input and gives its exit code, or -1 when it did not
  // exit normally.
  int finish() {
    close(m_toChild);
    m_toChild = -1;
    int status = 0;
    const bool exited = WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; });
    if (!exited) return -1;
    m_pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool readByte(char& c) {
    pollfd ready{m_fromChild, POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1) {
      ADD_FAILURE() << "the child gave no output";
      return false;
    }
    return read(m_fromChild, &c, 1) == 1;
  }

  pid_t m_pid = 0;
  int m_toChild = -1;
  int m_fromChild = -1;
};

}  // namespace korvane_test
