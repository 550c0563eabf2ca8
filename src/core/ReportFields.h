// The fields of the objects JavaScript gets for a report and for the log's
// failure, in their order, for any binding: `out` has text(key, value),
// number(key, value) and flag(key, value).
#pragma once

#include <cstring>
#include <string>

#include "BackendReport.h"
#include "GUILog.h"

namespace ReportFields {

// { code, status, library, reason, step, value, symbol } and, for
// KORVANE_HELD_BACK, { counted, held, waitedMs }.
template <typename Out>
void ofReport(const BackendReport& report, Out& out) {
  if (report.code != nullptr) out.text("code", report.code);
  out.number("status", report.status);
  out.text("library", report.library);
  if (!report.reason.empty()) out.text("reason", report.reason);
  if (!report.step.empty()) {
    out.text("step", report.step);
    out.number("value", report.value);
  }
  if (!report.symbol.empty()) out.text("symbol", report.symbol);
  if (report.code != nullptr && std::strcmp(report.code, kHeldBackCode) == 0) {
    const HeldBack& what = report.heldBack;
    out.number("counted", static_cast<double>(what.m_nCounted));
    out.number("held", static_cast<double>(what.m_nHeld));
    out.number("waitedMs", static_cast<double>(what.m_nWaitedMs));
  }
}

inline const char* kindName(LogFailure::Kind kind) {
  switch (kind) {
    case LogFailure::kFolder:
      return "folder";
    case LogFailure::kFile:
      return "file";
    case LogFailure::kWrite:
      return "write";
    case LogFailure::kExecutable:
      return "executable";
    case LogFailure::kReplaced:
      return "replaced";
    case LogFailure::kCap:
      return "cap";
  }
  return "file";
}

// { kind, path, errno, reason, chosen } and, for a replaced file or a
// refused cap, { given }.
template <typename Out>
void ofLogFailure(const LogFailure& failure, Out& out) {
  char reason[256] = "";
  // The GNU form may return a static text instead of filling the buffer.
  const char* text = strerror_r(failure.error, reason, sizeof reason);
  out.text("kind", kindName(failure.kind));
  out.text("path", failure.path);
  out.number("errno", failure.error);
  out.text("reason", text != nullptr ? text : "");
  out.flag("chosen", failure.chosen);
  if (failure.kind == LogFailure::kReplaced || failure.kind == LogFailure::kCap) {
    out.text("given", failure.given);
  }
}

}  // namespace ReportFields
