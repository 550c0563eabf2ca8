// The add-on log: set-up at the first call, one open-append-close per line;
// with a cap, one kept descriptor and a switch to addon.log.1.
#include "GUILog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "UTF8String.h"
#include "common.h"

namespace {

// Closes the log file on every path.
// Non-blocking: an addon.log that is a FIFO without a reader fails to open
// at once (ENXIO) instead of waiting for one, and a full pipe drops the line
// instead of stopping the thread that logs. A regular file is unaffected.
constexpr int kLogOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK;

class LogFile {
 public:
  explicit LogFile(const char* path) : m_fd(open(path, kLogOpenFlags, 0666)) {}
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

// The older file of a capped log.
CUtf8String& olderFilePath() {
  static NoDestructor<CUtf8String> path;
  return path.get();
}

// KORVANE_LOG_MAX_BYTES as given, when it was refused.
std::string& refusedCap() {
  static NoDestructor<std::string> text;
  return text.get();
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
// KORVANE_LOG_DIR named the folder.
bool st_folderChosen = false;
// Told once each, beside the failure: a refused cap, and what stood at the
// log's place when it was not a regular file.
bool st_capRefused = false;
std::atomic<bool> st_capTaken{false};
const char* st_replaced = nullptr;
std::atomic<bool> st_replacedTaken{false};

// The cap in bytes; 0: none, every line opens and closes the file.
uint64_t st_cap = 0;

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

// A relative folder as the working folder of now names it, so that a later
// chdir() does not move the log. Left as given when that folder cannot be
// read (the log then follows the working folder, as before).
CUtf8String absoluteFolder(const char* chosen) {
  if (chosen[0] == '/') return CUtf8String(chosen);
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() >= 65536) return CUtf8String(chosen);
    buffer.resize(buffer.size() * 2);
  }
  std::string folder(buffer.data());
  if (folder != "/") folder += '/';
  // "./logs" and "logs" name the same folder: say it the short way.
  while (chosen[0] == '.' && chosen[1] == '/') {
    chosen += 2;
    while (chosen[0] == '/') ++chosen;
  }
  folder += chosen;
  return CUtf8String(folder.c_str());
}

// The longest line the add-on's own callers write: "[Addon]", a 24-byte
// time text, TAB, 1,022 bytes of message, CR LF.
constexpr uint64_t kLongestLine = 7 + 24 + 1 + kLogMessageMax + 2;

// KORVANE_LOG_MAX_BYTES: a whole number of bytes, at least one longest
// line; 0 for unset or empty (no cap), and for anything else, refused.
uint64_t readCap() {
  const char* given = std::getenv("KORVANE_LOG_MAX_BYTES");
  if (given == nullptr || given[0] == '\0') return 0;
  uint64_t cap = 0;
  bool whole = true;
  for (const char* at = given; *at != '\0' && whole; ++at) {
    if (*at < '0' || *at > '9' || cap > (UINT64_MAX - 9) / 10) {
      whole = false;
    } else {
      cap = cap * 10 + static_cast<uint64_t>(*at - '0');
    }
  }
  if (whole && cap >= kLongestLine) return cap;
  refusedCap() = given;
  st_capRefused = true;
  return 0;
}

const char* kindOfEntry(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return nullptr;
}

// Deletes the previous run's file; what is not a regular file is noted, to
// be told once: a FIFO's reader, say, waits on a file that is gone.
void removePrevious(const CUtf8String& path, bool note) {
  struct stat entry;
  const bool there = lstat(path.c_str(), &entry) == 0;
  if (TestCommonLib::remove(path) && there && note && st_replaced == nullptr) {
    st_replaced = kindOfEntry(entry.st_mode);
  }
}

void setUpCap();

// Once per process, at the first line.
void setUp() {
  CUtf8String& folder = folderPath();
  // Read once, at the first line: used as a path, nothing expanded.
  const char* chosen = std::getenv("KORVANE_LOG_DIR");
  int folderError = 0;
  if (chosen != nullptr && chosen[0] != '\0') {
    st_folderChosen = true;
    folder = absoluteFolder(chosen);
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
  removePrevious(logFilePath(), true);
  if (folderError != 0) {
    st_folderFailure.store(failureCode(LogFailure::kFolder, folderError),
                           std::memory_order_relaxed);
  }
  st_cap = readCap();
  if (st_cap != 0) {
    olderFilePath() = logFilePath() + ".1";
    removePrevious(olderFilePath(), false);
    setUpCap();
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

// "[Addon]" time TAB message CR LF, built whole for one write(): every line
// of the add-on's own (at most 1,022 bytes of message) fits on the stack, a
// longer one goes on the heap, never cut; without memory for it, the parts
// go in one writev().
class Line {
 public:
  explicit Line(const char* message) {
    const char* time = timeText(::time(nullptr));
    const size_t timeLength = std::strlen(time);
    std::memcpy(m_head, "[Addon]", 7);
    std::memcpy(m_head + 7, time, timeLength);
    m_head[7 + timeLength] = '\t';
    const char* text = message != nullptr ? message : "";
    m_parts[0] = {m_head, 7 + timeLength + 1};
    m_parts[1] = {const_cast<char*>(text), std::strlen(text)};
    m_parts[2] = {const_cast<char*>("\r\n"), 2};
    m_length = m_parts[0].iov_len + m_parts[1].iov_len + m_parts[2].iov_len;
    m_line = m_onStack;
    if (m_length > sizeof m_onStack) {
      m_onHeap.reset(new (std::nothrow) char[m_length]);
      m_line = m_onHeap.get();
    }
    if (m_line != nullptr) {
      char* at = m_line;
      for (const iovec& part : m_parts) {
        std::memcpy(at, part.iov_base, part.iov_len);
        at += part.iov_len;
      }
    }
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  size_t length() const { return m_length; }
  // 0, or the errno that stopped it.
  int writeTo(int fd) const {
    return m_line != nullptr ? writeLine(fd, m_line, m_length) : writeParts(fd, m_parts);
  }

 private:
  // The time text holds at most 63 bytes.
  char m_head[7 + 64 + 1];
  iovec m_parts[3];
  size_t m_length;
  char m_onStack[1536];
  std::unique_ptr<char[]> m_onHeap;
  char* m_line;
};

// A capped log. Every line is still one write() with O_APPEND, which the
// kernel places whole at the end of whatever file the descriptor names, so
// lines never interleave or get cut. A process keeps one descriptor,
// guarded by st_capMutex among its threads: no open per line. The switch to
// addon.log.1 is a rename(), atomic: a writer's descriptor names the old
// file or the new one, never neither. Switches are made under an flock() of
// the folder, so that two processes never switch twice for one full file:
// the one that gets the lock second finds addon.log is another file than
// the full one it had, and only reopens. The file that becomes addon.log.1
// loses its write bits, which every writer sees in the fstat() it makes for
// the size anyway, and reopens: it learns of another process's switch
// without a look at the path. A line written as the switch is made, by a
// process that looked just before it, lands whole at the end of
// addon.log.1; one that finds after its write that its file is gone
// (replaced by a second switch in between) is written again to addon.log.
std::mutex st_capMutex;
int st_capFd = -1;
int st_folderFd = -1;

// The folder's flock() for one switch. A process that stays stopped while
// holding it (a debugger) must not stop the others' logging for good: after
// 2 s the switch goes on without it.
class FolderLock {
 public:
  FolderLock() {
    if (st_folderFd < 0) return;
    for (int waited = 0; waited < 20000; ++waited) {
      if (flock(st_folderFd, LOCK_EX | LOCK_NB) == 0) {
        m_held = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  ~FolderLock() {
    if (m_held) (void)flock(st_folderFd, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  bool m_held = false;
};

void closeCapFd() {
  if (st_capFd >= 0) close(st_capFd);
  st_capFd = -1;
}

// 0, or the errno of the open.
int reopenCapFd() {
  closeCapFd();
  st_capFd = open(logFilePath().c_str(), kLogOpenFlags, 0666);
  return st_capFd >= 0 ? 0 : errno;
}

// A forked child must not share the parent's lock (flock() belongs to the
// open file, which fork() shares) nor find the mutex held by a thread that
// it does not have.
void beforeFork() { st_capMutex.lock(); }
void afterForkInParent() { st_capMutex.unlock(); }
void afterForkInChild() {
  closeCapFd();
  if (st_folderFd >= 0) close(st_folderFd);
  st_folderFd = open(folderPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  st_capMutex.unlock();
}

void setUpCap() {
  st_folderFd = open(folderPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  (void)pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
}

// The descriptor still names a live addon.log that takes lines.
bool current(const struct stat& file) {
  return file.st_nlink > 0 && (!S_ISREG(file.st_mode) || (file.st_mode & S_IWUSR) != 0);
}

// Full: addon.log becomes addon.log.1 (replacing an older one), unless
// another process made the switch first; then a new addon.log, which
// begins with a line that says so when this process made it. 0, or errno.
int switchFiles(const struct stat& full) {
  const FolderLock lock;
  struct stat named;
  if (stat(logFilePath().c_str(), &named) == 0 && named.st_dev == full.st_dev &&
      named.st_ino == full.st_ino) {
    (void)fchmod(st_capFd, full.st_mode & 07555);
    if (rename(logFilePath().c_str(), olderFilePath().c_str()) == 0) {
      const int error = reopenCapFd();
      if (error != 0) return error;
      char notice[160];
      std::snprintf(notice, sizeof notice,
                    "log continues from addon.log.1, which reached KORVANE_LOG_MAX_BYTES "
                    "(%llu bytes)",
                    static_cast<unsigned long long>(st_cap));
      return Line(notice).writeTo(st_capFd);
    }
    // Not renamed: the lines go on in the full file rather than nowhere.
    (void)fchmod(st_capFd, full.st_mode & 07777);
    return 0;
  }
  return reopenCapFd();
}

// One line of a capped log: LogFailure code, or 0.
int writeCapped(const Line& line) {
  const std::lock_guard<std::mutex> guard(st_capMutex);
  struct stat file;
  bool have = st_capFd >= 0 && fstat(st_capFd, &file) == 0 && current(file);
  if (!have) {
    const int error = reopenCapFd();
    if (error != 0) return failureCode(LogFailure::kFile, error);
    have = fstat(st_capFd, &file) == 0;
  }
  if (have && S_ISREG(file.st_mode) && file.st_size > 0 &&
      static_cast<uint64_t>(file.st_size) + line.length() > st_cap) {
    const int error = switchFiles(file);
    if (error != 0)
      return failureCode(st_capFd < 0 ? LogFailure::kFile : LogFailure::kWrite, error);
  }
  for (int attempt = 0;; ++attempt) {
    const int error = line.writeTo(st_capFd);
    if (error != 0) return failureCode(LogFailure::kWrite, error);
    // Gone under the write: two switches came between the look and it.
    if (attempt == 0 && fstat(st_capFd, &file) == 0 && file.st_nlink == 0 && reopenCapFd() == 0) {
      continue;
    }
    return 0;
  }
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
    const Line line(message);
    if (st_cap != 0) {
      const int failure = writeCapped(line);
      const int folderFailure = st_folderFailure.load(std::memory_order_relaxed);
      const int error = failure & 0xffff;
      const bool noFolder =
          failure >> 16 == LogFailure::kFile && (error == ENOENT || error == ENOTDIR);
      noteLine(noFolder && folderFailure != 0 ? folderFailure : failure);
      return;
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
    const int error = line.writeTo(file.fd());
    noteLine(error == 0 ? 0 : failureCode(LogFailure::kWrite, error));
  } catch (...) {
    // Out of memory for the paths at the set-up: the line is dropped.
  }
}

bool takeLogFailure(LogFailure& out) {
  if (!st_setUp.load(std::memory_order_acquire)) return false;
  out.chosen = st_folderChosen;
  out.error = 0;
  out.given.clear();
  const int failure = st_lastFailure.load(std::memory_order_acquire);
  if (failure != 0 && !st_failureTaken.exchange(true)) {
    out.kind = static_cast<LogFailure::Kind>(failure >> 16);
    out.error = failure & 0xffff;
    out.path = (out.kind == LogFailure::kFolder ? folderPath() : logFilePath()).m_str;
    return true;
  }
  if (st_replaced != nullptr && !st_replacedTaken.exchange(true)) {
    out.kind = LogFailure::kReplaced;
    out.path = logFilePath().m_str;
    out.given = st_replaced;
    return true;
  }
  if (st_capRefused && !st_capTaken.exchange(true)) {
    out.kind = LogFailure::kCap;
    out.path = logFilePath().m_str;
    out.given = refusedCap();
    return true;
  }
  return false;
}

bool writtenLogFile(std::string& out) {
  if (!st_setUp.load(std::memory_order_acquire)) return false;
  if (logFilePath().empty() || st_lastFailure.load(std::memory_order_acquire) != 0) return false;
  out = logFilePath().m_str;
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
