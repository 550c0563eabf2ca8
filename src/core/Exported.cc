// The host-free steps of the exported functions (Exported.h).
#include "Exported.h"

#include <algorithm>

#include "Figures.h"
#include "GUILog.h"

namespace Exported {

void rewriteArchiveFolder(std::string& folder) {
  static constexpr char kArchive[] = "app.asar";
  static constexpr char kUnpacked[] = ".unpacked";
  const size_t at = folder.find(kArchive);
  if (at == std::string::npos) return;
  const size_t end = at + sizeof kArchive - 1;
  const size_t after = end + sizeof kUnpacked - 1;
  if (folder.compare(end, sizeof kUnpacked - 1, kUnpacked) == 0 &&
      (after == folder.size() || folder[after] == '/')) {
    return;
  }
  folder.insert(end, kUnpacked);
}

int32_t clampInterval(int32_t intervalMs) {
  const int32_t clamped =
      intervalMs < 0 ? kNegativeIntervalMs : std::min(intervalMs, kMaxIntervalMs);
  if (clamped != intervalMs) {
    logAddon("interval %d ms out of range, using %d ms", intervalMs, clamped);
  }
  return clamped;
}

bool loadBackend(ModuleCaller_Backend& backend, BackendReport* report) {
  ModuleCaller_Backend::clearFault();
  const int loaded = backend.loadDll();
  if (loaded == 0 && report == nullptr) {
    BackendReports::forgetLoad();
    return true;
  }
  BackendReport made = BackendReports::ofLoad(loaded, ModuleCaller_Backend::lastFault());
  if (report != nullptr) *report = std::move(made);
  if (loaded == 0) return true;
  backend.unloadDll();
  return false;
}

void noteText(const char* role, bool failed, size_t passed, size_t length) {
  if (failed) {
    logAddon("%s conversion failed", role);
  } else if (passed != length) {
    logAddon("%s has a NUL byte: %lu of its %lu bytes pass", role,
             static_cast<unsigned long>(passed), static_cast<unsigned long>(length));
  }
}

BackendReport refuseOtherCopy() {
  const std::string self = OneListener::thisCopy();
  logAddon("another copy of Korvane listens in this process, not listening (this copy: %s)",
           self.c_str());
  BackendReport report;
  report.code = "ERR_KORVANE_OTHER_COPY";
  report.library = ModuleCaller_Backend::getInstance().dllPath().m_str;
  report.reason = "one copy of Korvane listens per process; this copy is " + self;
  return report;
}

void stopAndClose() {
  ListenerLife& life = ListenerLife::get();
  life.finishPendingStop();
  life.stopAndWait();
  ModuleCaller_Backend::getInstance().unloadDll();
  logAddon("addon stopped listen ");
}

void nameLibrary(BackendReport& report) {
  if (!report.library.empty()) return;
  ModuleCaller_Backend& backend = ModuleCaller_Backend::getInstance();
  report.library = backend.openPath();
  if (report.library.empty()) report.library = backend.dllPath().m_str;
}

}  // namespace Exported
