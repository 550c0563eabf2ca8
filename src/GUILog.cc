// The add-on log: set-up at the first call, one open-append-close per line.
#include "GUILog.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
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

// Closes the log file on every path, a throwing time text included, and
// before the stream buffer on the stack goes.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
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

// ctime layout without its newline, from the reentrant calls: plain ctime()
// re-reads the zone file on every call when TZ is unset.
std::string timeText() {
  const time_t now = time(nullptr);
  struct tm local;
  char text[64];
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr) {
    return std::string();
  }
  return Trim(text);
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
    // Our own stream buffer spares stdio an fstat and a heap block on every
    // line; the line still leaves in one write when the file is closed.
    char streamBuffer[4096];
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(logFilePath.get().c_str(), "a+"));
    if (file == nullptr) return;
    std::setvbuf(file.get(), streamBuffer, _IOFBF, sizeof streamBuffer);
    std::fprintf(file.get(), "[Addon]%s\t%s\r\n", timeText().c_str(),
                 message != nullptr ? message : "");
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
