// What the exported functions do once a binding has read their arguments:
// their steps and the order of them, one home for the NAN and the Node-API
// binding. A binding converts the arguments (which may run the
// application's own code) and makes the values JavaScript gets back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "BackendReport.h"
#include "DllCaller.h"
#include "GUILog.h"
#include "ListenerLife.h"
#include "OneListener.h"
#include "UTF8String.h"

namespace Exported {

// The first "app.asar" becomes "app.asar.unpacked", where the host unpacks
// native files; a folder that already names "app.asar.unpacked" there is
// left as it is.
void rewriteArchiveFolder(std::string& folder);

// The interval within 0..kMaxIntervalMs; a negative one is the default.
int32_t clampInterval(int32_t intervalMs);

// JavaScript thread: loads the library if needed and, when `report` is
// given, says how that went. A failed load is remembered for the polls
// either way; a report nobody reads is not built.
bool loadBackend(ModuleCaller_Backend& backend, BackendReport* report);

// A text argument, as a binding read it: its conversion threw, or the
// backend, which takes C strings, gets it only up to a NUL.
void noteText(const char* role, bool failed, size_t passed, size_t length);

// A start refused because another copy of the add-on listens in this
// process: logged, and the report listen() gets.
BackendReport refuseOtherCopy();

// StopListenToResult(): the blocking stop, and the library closed.
void stopAndClose();

// CallAsyncFunctionWithStatus: a report without a library names the open
// one, else the one a load would open.
void nameLibrary(BackendReport& report);

// One call of the backend. Without a library nothing is converted. The
// texts are converted before the gate of a stop under way is taken: a
// conversion may run the application's code, even a stop or a start. The
// library is loaded again behind the gate, as that code or the stop's round
// may have closed it. False when a conversion failed and nothing was called.
// `report`, when given, gets what the load and the call came to.
// `read(index, role)` converts an argument: c_str(), length(), failed().
template <typename Read>
bool callBackend(Read&& read, BackendReport* report) {
  ModuleCaller_Backend& backend = ModuleCaller_Backend::getInstance();
  if (!loadBackend(backend, report)) return true;
  const auto name = read(0, "function name");
  if (name.failed()) return false;
  const auto param = read(1, "parameter");
  if (param.failed()) return false;
  // An empty text, and the call goes on.
  const auto callback = read(2, "callback text");
  const ListenerLife::CallGate gate;
  if (!loadBackend(backend, report)) return true;
  // The parameter's whole length; a NUL in it was logged with what passes.
  logAddon("begin call func %s paramLen(%lu), callback(%s)", name.c_str(),
           static_cast<unsigned long>(param.length()), callback.c_str());
  if (report != nullptr) ModuleCaller_Backend::clearFault();
  const int status =
      backend.do_callAsyncFunction_CharStr(name.c_str(), param.c_str(), callback.c_str());
  if (report != nullptr)
    *report = BackendReports::ofCall(status, ModuleCaller_Backend::lastFault());
  logAddon("end call func %s", name.c_str());
  return true;
}

// StartListenToResult and its form with a fault callback. The binding gives:
//   bool interval(int32_t&)      the interval argument; false when it threw
//   folder()                     the folder argument, as read() above
//   void watch()                 hooks the process's end (once, mostly)
//   void takeCallbacks()         reads and keeps the callback arguments
//   void returnFolder(const std::string&)
//   bool underWay()              the process has begun to end
//   void refused(const BackendReport&)   another copy listens
//   bool startListener(int32_t intervalMs)   false: no way to wake JS
template <typename Binding>
void startListening(Binding& binding) {
  int32_t intervalMs = 0;
  if (!binding.interval(intervalMs)) {
    logAddon("interval conversion failed, not listening");
    return;
  }
  const auto folderText = binding.folder();
  if (folderText.failed()) {
    logAddon("not listening");
    return;
  }
  // Before anything of the new start: the stop's round reads the library
  // path that this start is about to change.
  ListenerLife& life = ListenerLife::get();
  life.finishPendingStop();
  binding.watch();
  CUtf8String folder(folderText.c_str());
  logAddon("begin listen to dll at interval of %d ms", intervalMs);
  intervalMs = clampInterval(intervalMs);
  binding.takeCallbacks();

  rewriteArchiveFolder(folder.m_str);
  ModuleCaller_Backend& backend = ModuleCaller_Backend::getInstance();
  backend.setBackendFolderPath(folder);
  BackendReports::forgetLoad();
  logAddon("dir path: %s", folder.c_str());
  binding.returnFolder(folder.m_str);
  if (binding.underWay()) {
    logAddon("process is exiting, not listening");
    return;
  }

  // One listener across copies of the add-on (OneListener.h): refused
  // before this start touches the backend that another copy listens on.
  if (OneListener::claim() == OneListener::Claim::kOtherCopy) {
    binding.refused(refuseOtherCopy());
    return;
  }
  // One listener at a time: a new start replaces the running one, so no
  // two ever poll and a stop has exactly one acknowledgement to wait for.
  if (life.hasLiveRun()) {
    logAddon("stopping the running listener first");
    life.replaceRunning();
  }
  // Calls from now on reach the library this start names: another one that
  // is open ends first, as a stop ends it.
  if (backend.openDiffersFromPath()) {
    logAddon("another library is named, closing the open one");
    backend.unloadDll();
  }
  if (!binding.startListener(intervalMs)) {
    logAddon("cannot wake the JavaScript thread from the listener, not listening");
    OneListener::release();
  }
}

}  // namespace Exported
