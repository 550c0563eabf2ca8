// The add-on log: set-up at the first call, one open-append-close per line.
#include "GUILog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "UTF8String.h"
#include "common.h"

namespace {

// Closes the log file on every path.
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
// afterwards, so a reader that sees it may read them as they are.
std::atomic<bool> st_setUp{false};

// What the last line met, for the listen()/call() surface: the kind of
// failure above the low 16 bits, errno in them; 0 while lines are written.
std::atomic<int> st_lastFailure{0};
// The folder's failure at set-up: a later open that finds no folder
// (ENOENT, ENOTDIR) reports why there is none.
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

// Once per process, at the first line.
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
// re-reads the zone file on every call when TZ is unset), made once a
// second in each thread: it costs more than the rest of a line, and a
// thread's own copy needs no lock.
struct TimeText {
  time_t second;
  char text[64];
};
thread_local TimeText t_timeText = {0, ""};

const char* timeText(time_t now) {
  TimeText& cached = t_timeText;
  if (now == cached.second && cached.text[0] != '\0') return cached.text;
  struct tm local;
  char text[64];
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr) return "";
  size_t length = std::strlen(text);
  while (length > 0 && std::strchr(" \n\r\t", text[length - 1]) != nullptr) --length;
  std::memcpy(cached.text, text, length);
  cached.text[length] = '\0';
  cached.second = now;
  return cached.text;
}

// Never destroyed (trivially destructible), so the set-up stays done
// through the exit handlers.
std::once_flag st_setUpOnce;

// Writes the whole line; a short write (a full disk, a pipe) goes on with
// the rest. 0, or the errno that stopped it.
int writeLine(int fd, const char* line, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, line, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    line += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

// The same from the line's parts, in one writev() while it writes them whole.
int writeParts(int fd, const iovec (&parts)[3]) {
  ssize_t written;
  do {
    written = writev(fd, parts, 3);
  } while (written < 0 && errno == EINTR);
  if (written < 0) return errno;
  // Short: the rest from where it stopped.
  size_t skip = static_cast<size_t>(written);
  for (const iovec& part : parts) {
    if (skip >= part.iov_len) {
      skip -= part.iov_len;
      continue;
    }
    const int error =
        writeLine(fd, static_cast<const char*>(part.iov_base) + skip, part.iov_len - skip);
    if (error != 0) return error;
    skip = 0;
  }
  return 0;
}

}  // namespace

// No lock is held across the system calls: each line is one write() on a
// descriptor opened with O_APPEND, which the kernel places at the end of the
// file and copies whole under the file's own lock, so lines of threads and
// processes never interleave on a local file system.
void outputLog_Addon(const char* message) {
  try {
    std::call_once(st_setUpOnce, setUp);
    const CUtf8String& path = logFilePath();
    if (path.empty()) {
      noteLine(st_folderFailure.load(std::memory_order_relaxed));
      return;
    }
    // "[Addon]" time TAB message CR LF; the time text holds at most 63 bytes.
    char head[7 + 64 + 1];
    const char* time = timeText(::time(nullptr));
    const size_t timeLength = std::strlen(time);
    std::memcpy(head, "[Addon]", 7);
    std::memcpy(head + 7, time, timeLength);
    head[7 + timeLength] = '\t';
    const char* text = message != nullptr ? message : "";
    char end[] = "\r\n";
    const iovec parts[] = {
        {head, 7 + timeLength + 1},
        {const_cast<char*>(text), std::strlen(text)},
        {end, 2},
    };
    const size_t length = parts[0].iov_len + parts[1].iov_len + parts[2].iov_len;
    // Built whole for one write(): every line of the add-on's own (at most
    // 1,022 bytes of message) fits on the stack, a longer one goes on the
    // heap, never cut; without memory for it, the parts go in one writev().
    char onStack[1536];
    std::unique_ptr<char[]> onHeap;
    char* line = onStack;
    if (length > sizeof onStack) {
      onHeap.reset(new (std::nothrow) char[length]);
      line = onHeap.get();
    }
    if (line != nullptr) {
      char* at = line;
      for (const iovec& part : parts) {
        std::memcpy(at, part.iov_base, part.iov_len);
        at += part.iov_len;
      }
    }

    const LogFile file(path.c_str());
    if (file.fd() < 0) {
      const int error = errno;
      const int folderFailure = st_folderFailure.load(std::memory_order_relaxed);
      const bool noFolder = error == ENOENT || error == ENOTDIR;
      noteLine(noFolder && folderFailure != 0 ? folderFailure
                                              : failureCode(LogFailure::kFile, error));
      return;
    }
    const int error =
        line != nullptr ? writeLine(file.fd(), line, length) : writeParts(file.fd(), parts);
    noteLine(error == 0 ? 0 : failureCode(LogFailure::kWrite, error));
  } catch (...) {
    // Out of memory for the paths at the set-up: the line is dropped.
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
