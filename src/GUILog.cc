// The add-on log: set-up at the first call, one open-append-close per line.
#include "GUILog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "UTF8String.h"
#include "common.h"

namespace {

// Statically initialised and never destroyed, so the log works during
// exit handlers whatever order they run in.
pthread_mutex_t addon_mutex_log = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

class LogLock {
 public:
  LogLock() { pthread_mutex_lock(&addon_mutex_log); }
  ~LogLock() { pthread_mutex_unlock(&addon_mutex_log); }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
};

// Closes the log file on every path, before the line's parts on the stack go.
// Non-blocking: an addon.log that is a FIFO without a reader fails to open
// at once (ENXIO) instead of waiting for one, and a full pipe drops the line
// instead of stopping the thread that logs. A regular file is unaffected.
class LogFile {
 public:
  explicit LogFile(const char* path)
      : m_fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666)) {}
  ~LogFile() {
    if (m_fd >= 0) close(m_fd);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

// A function-local static that is constructed on first use and never
// destroyed: the backend caller logs from its own exit-time destructor.
template <typename T>
class NoDestructor {
 public:
  NoDestructor() { new (m_storage) T(); }
  T& get() { return *reinterpret_cast<T*>(m_storage); }

 private:
  alignas(T) unsigned char m_storage[sizeof(T)];
};

CUtf8String& logFilePath() {
  static NoDestructor<CUtf8String> path;
  return path.get();
}

CUtf8String& folderPath() {
  static NoDestructor<CUtf8String> path;
  return path.get();
}

// Set once the two paths above hold their final values; they never change
// afterwards, so a reader that sees it may read them without the lock.
std::atomic<bool> st_setUp{false};

// What the last line met, for the listen()/call() surface: the kind of
// failure above the low 16 bits, errno in them; 0 while lines are written.
std::atomic<int> st_lastFailure{0};
// The folder's failure at set-up: a later open that finds no folder
// (ENOENT) reports why there is none.
std::atomic<int> st_folderFailure{0};
std::atomic<bool> st_failureTaken{false};

int failureCode(LogFailure::Kind kind, int error) {
  return static_cast<int>(kind) << 16 | (error & 0xffff);
}

void noteLine(int failure) {
  if (st_lastFailure.load(std::memory_order_relaxed) != failure) {
    st_lastFailure.store(failure, std::memory_order_release);
  }
}

// The folder and its missing parents, 0755 each: a folder a user names may
// well be new below a home (~/.local/state/app/logs). 0, or the errno of
// the last level.
int makeFolders(const CUtf8String& folder) {
  const std::string& path = folder.m_str;
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] != '/') (void)::mkdir(path.substr(0, slash).c_str(), 0755);
  }
  return TestCommonLib::mkdir(folder, true) ? 0 : errno;
}

// The executable's path, whole however long it is: the exported reader
// gives up at 1,023 bytes, and the log must not take a folder from a cut
// path, nor fall back to the root. 0, or why it cannot be had.
int wholeExecutablePath(std::string& out) {
  std::vector<char> buffer(1024);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return errno;
    if (static_cast<size_t>(length) < buffer.size()) {
      out.assign(buffer.data(), static_cast<size_t>(length));
      return 0;
    }
    // The kernel gives at most a page's worth, far below this.
    if (buffer.size() >= 65536) return ENAMETOOLONG;
    buffer.resize(buffer.size() * 2);
  }
}

// Under the log lock, once per process.
void setUp() {
  CUtf8String& folder = folderPath();
  // Read once, at the first line: used as a path, nothing expanded.
  const char* chosen = std::getenv("KORVANE_LOG_DIR");
  int folderError = 0;
  if (chosen != nullptr && chosen[0] != '\0') {
    folder = CUtf8String(chosen);
    folderError = makeFolders(folder);
  } else {
    std::string executable;
    const int error = wholeExecutablePath(executable);
    if (error != 0) {
      // No folder to be had beside it: no log, and nothing deleted anywhere.
      st_folderFailure.store(failureCode(LogFailure::kExecutable, error),
                             std::memory_order_relaxed);
      st_setUp.store(true, std::memory_order_release);
      return;
    }
    // An executable in the root folder has its logs in /logs.
    folder = CUtf8String(executable.substr(0, executable.rfind('/')));
    folder += "/logs";
    if (!TestCommonLib::mkdir(folder, true)) folderError = errno;
  }
  logFilePath() = folder + "/addon.log";
  TestCommonLib::remove(logFilePath());
  if (folderError != 0) {
    st_folderFailure.store(failureCode(LogFailure::kFolder, folderError),
                           std::memory_order_relaxed);
  }
  st_setUp.store(true, std::memory_order_release);
}

// ctime layout without its newline, from the reentrant calls (plain ctime()
// re-reads the zone file on every call when TZ is unset), made once for each
// second: it costs more than the rest of a line. Under the log lock.
const char* timeText(time_t now) {
  static time_t st_cachedFor = 0;
  static char st_text[64] = "";
  if (now == st_cachedFor && st_text[0] != '\0') return st_text;
  struct tm local;
  char text[64];
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr) return "";
  size_t length = std::strlen(text);
  while (length > 0 && std::strchr(" \n\r\t", text[length - 1]) != nullptr) --length;
  std::memcpy(st_text, text, length);
  st_text[length] = '\0';
  st_cachedFor = now;
  return st_text;
}

}  // namespace

void outputLog_Addon(const char* message) {
  try {
    LogLock lock;
    if (!st_setUp.load(std::memory_order_relaxed)) setUp();
    // One writev on an appending descriptor: the line lands whole, in one
    // system call, between the open and the close.
    char head[96];
    const int headLength = std::snprintf(head, sizeof head, "[Addon]%s\t", timeText(time(nullptr)));
    if (headLength < 0) return;
    const char* text = message != nullptr ? message : "";
    char end[] = "\r\n";
    iovec parts[] = {
        {head, std::min<size_t>(static_cast<size_t>(headLength), sizeof head - 1)},
        {const_cast<char*>(text), std::strlen(text)},
        {end, 2},
    };
    if (logFilePath().empty()) {
      noteLine(st_folderFailure.load(std::memory_order_relaxed));
      return;
    }
    const LogFile file(logFilePath().c_str());
    if (file.fd() < 0) {
      const int error = errno;
      const int folderFailure = st_folderFailure.load(std::memory_order_relaxed);
      noteLine(error == ENOENT && folderFailure != 0 ? folderFailure
                                                     : failureCode(LogFailure::kFile, error));
      return;
    }
    if (writev(file.fd(), parts, 3) < 0) {
      noteLine(failureCode(LogFailure::kWrite, errno));
    } else {
      noteLine(0);
    }
  } catch (...) {
    // Out of memory for a path or the time text: the line is dropped.
  }
}

bool takeLogFailure(LogFailure& out) {
  if (!st_setUp.load(std::memory_order_acquire)) return false;
  const int failure = st_lastFailure.load(std::memory_order_acquire);
  if (failure == 0 || st_failureTaken.exchange(true)) return false;
  out.kind = static_cast<LogFailure::Kind>(failure >> 16);
  out.error = failure & 0xffff;
  out.path = (out.kind == LogFailure::kFolder ? folderPath() : logFilePath()).m_str;
  return true;
}

void logAddon(const char* format, ...) {
  std::unique_ptr<char[]> line(new char[1024]());
  va_list args;
  va_start(args, format);
  std::vsnprintf(line.get(), 1023, format, args);
  va_end(args);
  outputLog_Addon(line.get());
}
