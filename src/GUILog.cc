// The add-on log: set-up at the first call, one open-append-close per line.
#include "GUILog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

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
class LogFile {
 public:
  explicit LogFile(const char* path)
      : m_fd(open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) {}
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
    static NoDestructor<CUtf8String> logFilePath;
    static NoDestructor<CUtf8String> folderPath;
    if (logFilePath.get().empty()) {
      CUtf8String& folder = folderPath.get();
      TestCommonLib::getApplicationAbsoluteDirectory(folder);
      folder += "/logs";
      TestCommonLib::mkdir(folder, true);
      logFilePath.get() = folder + "/addon.log";
      TestCommonLib::remove(logFilePath.get());
    }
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
    const LogFile file(logFilePath.get().c_str());
    if (file.fd() < 0) return;
    (void)writev(file.fd(), parts, 3);
  } catch (...) {
    // Out of memory for a path or the time text: the line is dropped.
  }
}

void logAddon(const char* format, ...) {
  std::unique_ptr<char[]> line(new char[1024]());
  va_list args;
  va_start(args, format);
  std::vsnprintf(line.get(), 1023, format, args);
  va_end(args);
  outputLog_Addon(line.get());
}
