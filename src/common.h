// File-system helpers the log rests on, and the trimming of blanks.
#pragma once

#include <string>

#include "UTF8String.h"
#include "api.h"

namespace TestCommonLib {

// Results of GetCurrentProcessAbsolutePathname.
enum : int {
  kPathOk = 0,
  kPathFormatFailed = -1,
  kPathReadLinkFailed = -2,
  kPathTooLong = -3,
};

// The executable's absolute path from /proc/<pid>/exe. On failure the output
// is left untouched and errno tells why (ERANGE for a link of 1024+ bytes).
KORVANE_API int GetCurrentProcessAbsolutePathname(CUtf8String& out);

// The executable's directory, or an empty text when it cannot be read or
// the executable lies in the root folder.
KORVANE_API void getApplicationAbsoluteDirectory(CUtf8String& out);

// Creates one directory level (0755 when bDirMode, else 0666, before the
// umask). An existing entry of that name, of any kind, counts as success.
KORVANE_API bool mkdir(const CUtf8String& path, bool bDirMode);

// Tests for the path, then retries every 10 ms up to nRetries times.
KORVANE_API bool exists(const CUtf8String& path, int nRetries);

// Unlinks a file or symbolic link; true when the path is gone afterwards.
KORVANE_API bool remove(const CUtf8String& path);

}  // namespace TestCommonLib

// Trim set: space, LF, CR and TAB only.
KORVANE_API std::string LTrim(const std::string& text);
KORVANE_API std::string RTrim(const std::string& text);
KORVANE_API std::string Trim(const std::string& text);
