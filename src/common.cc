// File-system helpers and trimming.
#include "common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform.h"

namespace TestCommonLib {

int GetCurrentProcessAbsolutePathname(CUtf8String& out) {
  char linkName[64];
  if (std::snprintf(linkName, sizeof linkName, "/proc/%i/exe", getpid()) < 0) {
    return kPathFormatFailed;
  }
  char target[1024];
  const ssize_t length = readlink(linkName, target, sizeof target);
  if (length < 0) return kPathReadLinkFailed;
  // A full buffer may hold a cut path.
  if (length > static_cast<ssize_t>(sizeof target) - 1) {
    errno = ERANGE;
    return kPathTooLong;
  }
  // readlink writes no terminator; the check above leaves length at most 1023, so this index stays
  // inside the buffer.
  target[length] = '\0';
  out = CUtf8String(static_cast<const char*>(target));
  return kPathOk;
}

void getApplicationAbsoluteDirectory(CUtf8String& out) {
  out.clear();
  CUtf8String exePath;
  if (GetCurrentProcessAbsolutePathname(exePath) != kPathOk) return;
  // "/opt/app/run" gives "/opt/app", without the slash; for "/run" the slash is at 0 and the
  // result is empty.
  out = CUtf8String(exePath.m_str.substr(0, exePath.m_str.rfind('/')));
}

bool mkdir(const CUtf8String& path, bool bDirMode) {
  if (::mkdir(path.c_str(), bDirMode ? 0755 : 0666) == 0) return true;
  return GetLastError() == EEXIST;
}

// With nRetries 3 a missing path is tested four times over about 30 ms; zero or less tests once,
// without sleeping.
bool exists(const CUtf8String& path, int nRetries) {
  for (;;) {
    if (access(path.c_str(), F_OK) == 0) return true;
    if (nRetries <= 0) return false;
    usleep(10000);
    --nRetries;
  }
}

bool remove(const CUtf8String& path) {
  // The result is ignored because the test below decides: an already missing path counts as
  // removed, a directory does not.
  unlink(path.c_str());
  return !exists(path, 0);
}

}  // namespace TestCommonLib

namespace {
constexpr const char* kTrimSet = " \n\r\t";
}

std::string LTrim(const std::string& text) {
  const size_t first = text.find_first_not_of(kTrimSet);
  // For blanks only, first is npos, and substr(npos) would throw std::out_of_range.
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string RTrim(const std::string& text) {
  const size_t last = text.find_last_not_of(kTrimSet);
  // For " a \n" last is 1, so two characters stay.
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string Trim(const std::string& text) { return LTrim(RTrim(text)); }
