// The process's listener token: an anonymous memory file named
// "korvane-listener:<pid>", held open by the copy that listens. Copies find
// each other's token among this process's own descriptors
// (/proc/self/fd), which no other process can add to and no other user can
// read; the pid in the name tells a token inherited across a fork (the
// parent's) from this process's own. Two copies that claim at once both see
// the other's token, and the one whose file has the lower inode keeps its
// own. A copy that cannot look (no /proc, no memfd) listens, and says so in
// the log once.
//
// claim: a JavaScript thread; release: the listener's pool thread. The
// token's lock is a leaf.
#include "OneListener.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "GUILog.h"

namespace OneListener {
namespace {

constexpr char kTokenPrefix[] = "korvane-listener:";
// How a memory file's descriptor reads in /proc/self/fd.
constexpr char kMemfdLink[] = "/memfd:";

std::mutex g_mutex;
int g_fd = -1;  // this copy's token; under g_mutex
ino_t g_inode = 0;

std::string tokenName() { return kTokenPrefix + std::to_string(static_cast<long>(getpid())); }

// The inodes of the tokens of this process that other descriptors than
// `own` hold; false when /proc/self/fd cannot be read.
bool otherTokens(int own, const std::string& name, ino_t& lowest, bool& found) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const std::string link = std::string(kMemfdLink) + name + " (deleted)";
  found = false;
  const int scanning = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own || fd == scanning) continue;
    char target[256];
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0 || static_cast<size_t>(length) != link.size() ||
        std::memcmp(target, link.data(), link.size()) != 0) {
      continue;
    }
    struct stat file {};
    if (fstat(static_cast<int>(fd), &file) != 0) continue;
    if (!found || file.st_ino < lowest) lowest = file.st_ino;
    found = true;
  }
  closedir(dir);
  return true;
}

void sayNoGuard(const char* why, int error) {
  static bool st_bSaid = false;
  if (st_bSaid) return;
  st_bSaid = true;
  logAddon("cannot tell whether another copy of Korvane listens (%s: %s), listening", why,
           strerror(error));
}

void closeTokenLocked() {
  if (g_fd >= 0) (void)close(g_fd);
  g_fd = -1;
  g_inode = 0;
}

}  // namespace

Claim claim() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fd >= 0) return Claim::kOurs;
  const std::string name = tokenName();
  ino_t lowest = 0;
  bool found = false;
  if (!otherTokens(-1, name, lowest, found)) {
    sayNoGuard("/proc/self/fd", errno);
    return Claim::kOurs;
  }
  if (found) return Claim::kOtherCopy;
  const int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
  struct stat file {};
  if (fd < 0 || fstat(fd, &file) != 0) {
    sayNoGuard("memfd_create", errno);
    if (fd >= 0) (void)close(fd);
    return Claim::kOurs;
  }
  g_fd = fd;
  g_inode = file.st_ino;
  // A copy that made its token meanwhile: the lower inode keeps its own.
  if (otherTokens(fd, name, lowest, found) && found && lowest < g_inode) {
    closeTokenLocked();
    return Claim::kOtherCopy;
  }
  return Claim::kOurs;
}

void release() {
  std::lock_guard<std::mutex> lock(g_mutex);
  closeTokenLocked();
}

std::string thisCopy() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&claim), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

}  // namespace OneListener
