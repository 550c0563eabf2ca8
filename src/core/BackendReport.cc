// Reports of the backend's failures. Built on the thread that saw the
// failure; the last failed load is shared between the JavaScript thread,
// which loads, and the listener's pool thread, whose polls then find no
// library.
#include "BackendReport.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace BackendReports {
namespace {

// The last load that failed, until one succeeds. A leaf lock. Never
// destroyed: a poll may read it while the static destructors run.
struct LastLoad {
  std::mutex m_mutex;
  bool m_bFailed = false;
  std::atomic<bool> m_bAny{false};  // m_bFailed, to read without the lock
  BackendReport m_report;
};
LastLoad& g_lastLoad = *new LastLoad;

constexpr const char* kNotLoaded = "ERR_KORVANE_NOT_LOADED";

const char* codeOf(BackendFaultKind kind) {
  switch (kind) {
    case BackendFaultKind::kNoFolder:
      return "ERR_KORVANE_NO_FOLDER";
    case BackendFaultKind::kLoad:
      return "ERR_KORVANE_LOAD";
    case BackendFaultKind::kRegistration:
      return "ERR_KORVANE_REGISTRATION";
    case BackendFaultKind::kNoExport:
      return "ERR_KORVANE_NO_EXPORT";
    case BackendFaultKind::kException:
      return "ERR_KORVANE_BACKEND_EXCEPTION";
    case BackendFaultKind::kNone:
      break;
  }
  return nullptr;
}

BackendReport fromFault(int status, const BackendFault& fault) {
  BackendReport report;
  report.status = status;
  report.library = fault.library;
  report.code = codeOf(fault.kind);
  switch (fault.kind) {
    case BackendFaultKind::kNoFolder:
      report.reason = "no backend folder is set";
      break;
    case BackendFaultKind::kLoad:
      report.reason = fault.detail;
      break;
    case BackendFaultKind::kRegistration:
      report.step = fault.detail;
      report.value = fault.value;
      report.reason = fault.detail + " returned " + std::to_string(fault.value) + ", not " +
                      std::to_string(BACKEND_STATUS_OK);
      break;
    case BackendFaultKind::kNoExport:
      report.symbol = fault.detail;
      report.reason = "the loader does not find it";
      break;
    case BackendFaultKind::kException:
      report.symbol = fault.detail;
      report.reason = "the add-on caught it (the log has its line)";
      break;
    case BackendFaultKind::kNone:
      break;
  }
  return report;
}

}  // namespace

BackendReport ofLoad(int status, const BackendFault& fault) {
  BackendReport report = fromFault(status, fault);
  if (status != 0 && report.code == nullptr) {
    report.code = "ERR_KORVANE_LOAD";
    report.reason = "the library did not open";
  }
  // Every call loads: the lock only when there is something to change.
  if (status == 0 && !g_lastLoad.m_bAny.load()) return report;
  std::lock_guard<std::mutex> lock(g_lastLoad.m_mutex);
  g_lastLoad.m_bFailed = status != 0;
  g_lastLoad.m_bAny.store(g_lastLoad.m_bFailed);
  if (status != 0) g_lastLoad.m_report = report;
  return report;
}

// Without a fault of ours the value is the backend's own, whatever it is.
void forgetLoad() {
  // Written on the JavaScript thread only, so this thread's flag is current.
  if (!g_lastLoad.m_bAny.load()) return;
  std::lock_guard<std::mutex> lock(g_lastLoad.m_mutex);
  g_lastLoad.m_bFailed = false;
  g_lastLoad.m_bAny.store(false);
}

BackendReport ofCall(int status, const BackendFault& fault) { return fromFault(status, fault); }

// Without the lock: a load that changes the record meanwhile is told by the
// next poll, and ofPoll reads the record again anyway.
const char* codeOfPoll(int status, const BackendFault& fault) {
  const char* code = codeOf(fault.kind);
  if (code != nullptr || status != BACKEND_ERR_NOT_LOADED) return code;
  return g_lastLoad.m_bAny.load() ? kNotLoaded : nullptr;
}

BackendReport ofPoll(int status, const BackendFault& fault) {
  BackendReport report = fromFault(status, fault);
  if (report.code != nullptr || status != BACKEND_ERR_NOT_LOADED) return report;
  std::lock_guard<std::mutex> lock(g_lastLoad.m_mutex);
  if (!g_lastLoad.m_bFailed) return report;
  report = g_lastLoad.m_report;
  report.status = status;
  report.code = kNotLoaded;
  return report;
}

BackendReport ofHeldBack(const HeldBack& what) {
  BackendReport report;
  report.code = kHeldBackCode;
  report.heldBack = what;
  return report;
}

BackendReport ofEndedByExitHooks(const std::string& library) {
  BackendReport report;
  report.code = "ERR_KORVANE_EXIT_HOOKS";
  report.library = library;
  report.reason =
      "the host ran its exit hooks (a signal this process sent itself past Korvane's watch) "
      "and the process went on";
  return report;
}

}  // namespace BackendReports
