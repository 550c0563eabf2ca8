// The add-on log: logs/addon.log beside the host executable.
#pragma once

#include <string>

#include "api.h"

// Appends "[Addon]<ctime text>\t<message>\r\n" and closes the file again.
// The folder is $KORVANE_LOG_DIR when set and not empty (read at the first
// call, a relative one made absolute against the working folder of then,
// made with its parents when missing), else logs/ beside the host
// executable; there is no log when that executable's path cannot be read
// whole. The first call of a process deletes the previous run's log.
// With $KORVANE_LOG_MAX_BYTES (read at the first call too) a line that would
// take the file past that many bytes first moves it to addon.log.1, and the
// file stays open between lines.
// Never fails towards its caller; thread-safe, and holds no lock while it
// writes without a cap (the set-up at the first call waits for itself
// only); with one, it holds its own lock, which is innermost: it takes no
// other, so a caller may log while holding any lock of its own.
KORVANE_API void outputLog_Addon(const char* message);

// Caller side of the log-line convention: formats into a fresh zero-filled
// 1024-byte heap buffer with a limit of 1023, so at most 1022 bytes reach
// the log.
void logAddon(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bytes a logged message can carry at most.
constexpr int kLogMessageMax = 1022;

// Why the log's last line was not written.
struct LogFailure {
  enum Kind : int {
    kFolder = 1,  // the folder could not be made
    kFile,        // addon.log could not be opened
    kWrite,       // it opened, the write failed
    kExecutable,  // no folder beside the executable: its path cannot be read whole
    // Not failures, told the same way: the log is written.
    kReplaced,  // the previous run's file was not a regular file (given: what it was)
    kCap,       // KORVANE_LOG_MAX_BYTES was refused (given: its text); no cap
  };
  Kind kind;
  int error;          // errno, 0 for kReplaced and kCap
  std::string path;   // the folder for kFolder, empty for kExecutable, else the file
  std::string given;  // for kReplaced and kCap
  bool chosen;        // KORVANE_LOG_DIR named the folder
};

// For the listen()/call() surface only, which warns once of each: true,
// with out filled, the first time it is asked while the last line failed,
// then once each for a replaced file and a refused cap; false while lines
// are written and ever after each one's first true.
bool takeLogFailure(LogFailure& out);

// The log file this process writes: true with its path while the last line
// was written, false when it failed or there is no log.
bool writtenLogFile(std::string& out);
