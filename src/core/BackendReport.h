// What a load, a registration, a call or a poll of the backend came to, in
// words JavaScript can act on: the add-on's own failures told apart (no
// folder, the library did not open, a registration step refused, an export
// missing, an exception in the backend), otherwise the backend's own status.
#pragma once

#include <string>

#include "DllCaller.h"
#include "ResultBound.h"

struct BackendReport {
  const char* code = nullptr;  // ERR_KORVANE_*; null: the backend's own status
  int status = 0;
  std::string library;
  std::string reason;
  std::string step;     // a registration step's export
  int value = 0;        // what that step answered
  std::string symbol;   // the export missing or throwing
  HeldBack heldBack{};  // KORVANE_HELD_BACK: the wait for room
};

// Not a failure: the listener waited long for room while promises held
// results.
constexpr const char* kHeldBackCode = "KORVANE_HELD_BACK";

namespace BackendReports {

// JavaScript thread: the report of a load (status as loadDll gave it) and,
// when it opened the library, of the call that followed, from this
// thread's record of the failure. Remembers a failed load for the polls.
BackendReport ofLoad(int status, const BackendFault& fault);
BackendReport ofCall(int status, const BackendFault& fault);

// JavaScript thread, when a start names a folder: a load that failed
// before concerns another library. Also what ofLoad does for a load that
// opened the library, without building its report: takes no lock when no
// failed load is remembered.
void forgetLoad();

// The listener's pool thread: the report of a failed poll that is the
// add-on's to tell (null code for a poll that merely found no result).
BackendReport ofPoll(int status, const BackendFault& fault);
// Its code alone, for every poll: the report copies texts as long as the
// folder, so it is made only for a cause not told yet.
const char* codeOfPoll(int status, const BackendFault& fault);

// The listener's pool thread: the notice of a long wait for room.
BackendReport ofHeldBack(const HeldBack& what);
// The listener's pool thread: the host ran its exit hooks, which end the
// listener, and the process may go on (a signal to itself that Korvane could
// not watch). Told only if JavaScript runs again.
BackendReport ofEndedByExitHooks(const std::string& library);

}  // namespace BackendReports
