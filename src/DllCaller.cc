// The backend library caller.
#include "DllCaller.h"

#include <dlfcn.h>

#include "GUILog.h"

namespace CHelper {

CommonDllSoCaller::CommonDllSoCaller() : m_hDll(nullptr) {}

// Runs among the exit handlers, on whichever thread called exit().
CommonDllSoCaller::~CommonDllSoCaller() { unloadAtExit(); }

int CommonDllSoCaller::loadDll() {
  if (isLoaded()) return 0;
  if (m_strDllPath.empty()) {
    logAddon("dll dir path not specified");
    return BACKEND_ERR_NOT_LOADED;
  }
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  logAddon("try load dll :%s", m_strDllPath.c_str());
  if (isLoaded()) return 0;
  // NODELETE: a close must never unmap code that the backend's own threads
  // may still run, and an open after a close then finds the same instance
  // with its state, so registering once per process is right.
  void* handle = dlopen(m_strDllPath.c_str(), RTLD_NOW | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* error = dlerror();
    logAddon("Load failed %s", error != nullptr ? error : "");
    return BACKEND_ERR_FAILED;
  }
  m_hDll.store(handle);
  logAddon("Load DLL successful ");
  return 0;
}

int CommonDllSoCaller::unloadDll() { return closeLibrary(true); }

int CommonDllSoCaller::unloadAtExit() { return closeLibrary(false); }

int CommonDllSoCaller::closeLibrary(bool waitForCalls) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  void* handle = m_hDll.load();
  if (handle == nullptr) return 0;
  logAddon("free %s", m_strDllPath.c_str());
  // New pins need m_mutex, which we hold, so the count can only fall.
  if (waitForCalls) waitForCallsInFlight();
  dlclose(handle);
  m_hDll.store(nullptr);
  return 0;
}

void* CommonDllSoCaller::getFuncPointer(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  void* handle = m_hDll.load();
  if (handle == nullptr) {
    logAddon("Dll empty");
    return nullptr;
  }
  dlerror();  // clear a stale error text
  void* address = dlsym(handle, name);
  const char* error = dlerror();
  if (error != nullptr) {
    logAddon("Dlsym Error: %s", error);
    return nullptr;
  }
  return address;
}

void CommonDllSoCaller::setDllPath(const CUtf8String& path) { m_strDllPath = path; }

void CommonDllSoCaller::waitForCallsInFlight() {
  std::unique_lock<std::mutex> calls(m_callsMutex);
  m_callsDone.wait(calls, [this] { return m_nCallsInFlight == 0; });
}

CommonDllSoCaller::ExportCall::ExportCall(CommonDllSoCaller& owner, const char* name)
    : m_owner(owner), m_pAddress(nullptr) {
  std::lock_guard<std::recursive_mutex> lock(owner.m_mutex);
  void* address = owner.getFuncPointer(name);
  if (address == nullptr) return;
  std::lock_guard<std::mutex> calls(owner.m_callsMutex);
  ++owner.m_nCallsInFlight;
  m_pAddress = address;
}

CommonDllSoCaller::ExportCall::~ExportCall() {
  if (m_pAddress == nullptr) return;
  std::lock_guard<std::mutex> calls(m_owner.m_callsMutex);
  if (--m_owner.m_nCallsInFlight == 0) m_owner.m_callsDone.notify_all();
}

}  // namespace CHelper

ModuleCaller_Backend& ModuleCaller_Backend::getInstance() {
  static ModuleCaller_Backend inst;
  return inst;
}

ModuleCaller_Backend::ModuleCaller_Backend() = default;

ModuleCaller_Backend::~ModuleCaller_Backend() = default;

template <typename Fn, typename... Args>
int ModuleCaller_Backend::callExport(const char* name, int notFound, int& value, Args... args) {
  ExportCall call(*this, name);
  if (call.address() == nullptr) {
    logAddon("can't find function %s", name);
    return notFound;
  }
  const Fn function = reinterpret_cast<Fn>(call.address());
  try {
    value = function(args...);
  } catch (...) {
    logAddon("Exception happend, %s", name);
    return BACKEND_ERR_FAILED;
  }
  return 0;
}

template <typename Fn, typename... Args>
int ModuleCaller_Backend::callRegistration(const char* name, Args... args) {
  if (!isLoaded()) return BACKEND_ERR_FAILED;
  int value = 0;
  if (callExport<Fn>(name, BACKEND_ERR_FAILED, value, args...) != 0) return BACKEND_ERR_FAILED;
  return value == BACKEND_STATUS_OK ? 0 : BACKEND_ERR_FAILED;
}

int ModuleCaller_Backend::loadDll() {
  if (isLoaded()) return 0;
  int status = CommonDllSoCaller::loadDll();
  if (status != 0) return status;
  status = do_setDllDirectory();
  if (status != 0) return status;
  return do_startSavingExecuteResult_CharStr();
}

int ModuleCaller_Backend::unloadDll() {
  do_stopAsyncEngine_CharStr();
  return CommonDllSoCaller::unloadDll();
}

void ModuleCaller_Backend::setBackendFolderPath(const CUtf8String& folder) {
  m_strFolderPath = folder;
  setDllPath(folder + '/' + "libsarnwick.so");
}

// Registration runs at most once per process, whatever its outcome: the
// flag is set before the attempt.
int ModuleCaller_Backend::do_setDllDirectory() {
  static bool st_bRegistered = false;
  if (st_bRegistered) return 0;
  st_bRegistered = true;
  logAddon("notify folder path: %s", m_strFolderPath.c_str());
  return callRegistration<int (*)(const char*)>("setDllDirectory", m_strFolderPath.c_str());
}

int ModuleCaller_Backend::do_startSavingExecuteResult_CharStr() {
  static bool st_bRegistered = false;
  if (st_bRegistered) return 0;
  st_bRegistered = true;
  logAddon("start%s", "");
  return callRegistration<int (*)()>("startSavingExecuteResult_CharStr");
}

int ModuleCaller_Backend::do_callAsyncFunction_CharStr(const char* name, const char* param,
                                                       const char* callback) {
  if (!isLoaded()) return BACKEND_ERR_NOT_LOADED;
  int value = 0;
  const int status = callExport<int (*)(const char*, const char*, const char*)>(
      "callAsyncFunction_CharStr", BACKEND_ERR_NO_FUNCTION, value, name, param, callback);
  return status != 0 ? status : value;
}

int ModuleCaller_Backend::do_stopAsyncEngine_CharStr() {
  logAddon("start%s", "");
  if (!isLoaded()) return BACKEND_ERR_NOT_LOADED;
  int value = 0;
  const int status =
      callExport<int (*)()>("stopAsyncEngine_CharStr", BACKEND_ERR_NO_FUNCTION, value);
  return status != 0 ? status : value;
}

int ModuleCaller_Backend::do_getAsyncExecuteResult_CharStr(char* buffer, int capacity,
                                                           int& length) {
  buffer[0] = '\0';
  length = 0;
  if (!isLoaded()) return BACKEND_ERR_NOT_LOADED;
  int value = 0;
  const int status = callExport<int (*)(char*, int, int*)>(
      "getAsyncExecuteResult_CharStr", BACKEND_ERR_NO_FUNCTION, value, buffer, capacity, &length);
  return status != 0 ? status : value;
}
