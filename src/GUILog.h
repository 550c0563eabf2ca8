// The add-on log: logs/addon.log beside the host executable.
#pragma once

#include "api.h"

// Appends "[Addon]<ctime text>\t<message>\r\n" and closes the file again.
// The first call of a process deletes the previous run's log. Never fails
// towards its caller; thread-safe; always the innermost lock.
KORVANE_API void outputLog_Addon(const char* message);

// Caller side of the log-line convention: formats into a fresh zero-filled
// 1024-byte heap buffer with a limit of 1023, so at most 1022 bytes reach
// the log.
void logAddon(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bytes a logged message can carry at most.
constexpr int kLogMessageMax = 1022;
