// The process's listener token: a unix socket bound to an abstract name of
// this process (its pid namespace and pid). Every copy of the add-on names
// the same one, and the kernel lets one bind it at a time; the name is free
// again once the socket is closed, by release() or by the process's end.
// The socket is closed in a forked child (it holds none of the parent's
// listeners) and at an exec. A copy that cannot make the socket at all
// listens as before.
//
// claim: the JavaScript thread of the copy's environment; release: the
// listener's pool thread; the fork handler: the child's only thread.
#include "OneListener.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "BackendReport.h"
#include "DllCaller.h"
#include "GUILog.h"

namespace OneListener {
namespace {

std::atomic<int> g_fd{-1};

void closeToken() {
  const int fd = g_fd.exchange(-1);
  if (fd >= 0) (void)close(fd);
}

// The same in every copy of one process, and in no other process: two
// containers that share a network namespace may see the same pid.
sockaddr_un tokenAddress(socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  struct stat ns {};
  const unsigned long long nsId =
      stat("/proc/self/ns/pid", &ns) == 0 ? static_cast<unsigned long long>(ns.st_ino) : 0ULL;
  // sun_path[0] stays NUL: the abstract namespace, with no file behind it.
  const int written = snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                               "korvane-listener:%llu:%ld", nsId, static_cast<long>(getpid()));
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + written);
  return address;
}

// This copy's own file, for the refusal's words.
std::string thisCopy() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&claim), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

}  // namespace

bool claim(const Nan::FunctionCallbackInfo<v8::Value>& info, bool withReport) {
  static bool st_bForkHandled = false;
  if (!st_bForkHandled) {
    st_bForkHandled = pthread_atfork(nullptr, nullptr, closeToken) == 0;
  }
  if (g_fd.load() >= 0) return true;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logAddon("cannot tell whether another copy of Korvane listens (%s), listening",
             strerror(errno));
    return true;
  }
  socklen_t length = 0;
  const sockaddr_un address = tokenAddress(length);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    g_fd.store(fd);
    return true;
  }
  const int error = errno;
  (void)close(fd);
  if (error != EADDRINUSE) {
    logAddon("cannot tell whether another copy of Korvane listens (%s), listening",
             strerror(error));
    return true;
  }
  const std::string self = thisCopy();
  logAddon("another copy of Korvane listens in this process, not listening (this copy: %s)",
           self.c_str());
  if (!withReport) {
    info.GetReturnValue().SetUndefined();
    return false;
  }
  BackendReport report;
  report.code = "ERR_KORVANE_OTHER_COPY";
  report.library = ModuleCaller_Backend::getInstance().dllPath().m_str;
  report.reason = "one copy of Korvane listens per process; this copy is " + self;
  info.GetReturnValue().Set(BackendReports::toObject(report));
  return false;
}

void release() { closeToken(); }

}  // namespace OneListener
