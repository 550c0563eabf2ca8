// The backend library caller.
#include "DllCaller.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "GUILog.h"

namespace {

// The records of one thread: its last failing step, and what its last load
// that found no library open came to.
struct FaultRecords {
  BackendFault last;
  BackendFault lastLoad;
};

// A plain pointer, made on first use: its storage outlives the thread's C++
// thread-locals, so a fault set by an exit handler that runs after they were
// destroyed (exit() destroys them first) finds no destroyed string.
thread_local FaultRecords* t_pFaults = nullptr;
thread_local bool t_bFaultsReleased = false;

// Frees the records when the thread ends.
struct FaultRecordsOwner {
  bool armed = false;
  ~FaultRecordsOwner() {
    delete t_pFaults;
    t_pFaults = nullptr;
    t_bFaultsReleased = true;
  }
};
thread_local FaultRecordsOwner t_faultsOwner;

FaultRecords& faults() {
  if (t_pFaults == nullptr) {
    t_pFaults = new FaultRecords;
    // Once the owner is gone (the thread is ending) the new records are
    // left to the end of the thread.
    if (!t_bFaultsReleased) t_faultsOwner.armed = true;
  }
  return *t_pFaults;
}

}  // namespace

namespace CHelper {

const BackendFault& CommonDllSoCaller::lastFault() { return faults().last; }

// A record of kNone is empty (no step sets kNone with a text), so the
// common case, nothing to clear, touches no string.
void CommonDllSoCaller::clearFault() {
  if (t_pFaults != nullptr && t_pFaults->last.kind != BackendFaultKind::kNone) {
    t_pFaults->last = BackendFault{};
  }
}

void CommonDllSoCaller::setFault(BackendFaultKind kind, const std::string& library,
                                 const std::string& detail, int value) {
  BackendFault& fault = faults().last;
  fault.kind = kind;
  fault.library = library;
  fault.detail = detail;
  fault.value = value;
}

void CommonDllSoCaller::setFaultOfLastLoad() {
  // Without records this thread never failed: its record already says kNone.
  if (t_pFaults != nullptr) t_pFaults->last = t_pFaults->lastLoad;
}

void CommonDllSoCaller::rememberLoad(int status) {
  if (status != 0) {
    faults().lastLoad = faults().last;
  } else if (t_pFaults != nullptr) {
    t_pFaults->lastLoad = BackendFault{};
  }
}

CommonDllSoCaller::CommonDllSoCaller() : m_hDll(nullptr) {}

// Runs among the exit handlers, on whichever thread called exit().
CommonDllSoCaller::~CommonDllSoCaller() { unloadAtExit(); }

int CommonDllSoCaller::loadDll() {
  if (isLoaded()) return 0;
  if (m_strDllPath.empty()) {
    logAddon("dll dir path not specified");
    setFault(BackendFaultKind::kNoFolder, "", "");
    rememberLoad(BACKEND_ERR_NOT_LOADED);
    return BACKEND_ERR_NOT_LOADED;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  return loadLocked();
}

int CommonDllSoCaller::loadLocked() {
  logAddon("try load dll :%s", m_strDllPath.c_str());
  if (isLoaded()) {
    rememberLoad(0);
    return 0;
  }
  // NODELETE: a close must never unmap code that the backend's own threads
  // may still run, and an open after a close then finds the same instance
  // with its state (and the same handle), so a library opened again is
  // not registered again.
  void* handle = dlopen(m_strDllPath.c_str(), RTLD_NOW | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* error = dlerror();
    const std::string text = error != nullptr ? error : "";
    logAddon("Load failed %s", text.c_str());
    setFault(BackendFaultKind::kLoad, m_strDllPath.c_str(), text);
    rememberLoad(BACKEND_ERR_FAILED);
    return BACKEND_ERR_FAILED;
  }
  // Before the handle: a call that finds the library open reads the path.
  m_strOpenPath = m_strDllPath.c_str();
  struct stat file {};
  const bool known = stat(m_strOpenPath.c_str(), &file) == 0;
  m_openDevice = known ? file.st_dev : 0;
  m_openInode = known ? file.st_ino : 0;
  m_hDll.store(handle);
  logAddon("Load DLL successful ");
  rememberLoad(0);
  return 0;
}

int CommonDllSoCaller::unloadDll() { return closeLibrary(true); }

// A forked child closes nothing of its parent's at exit: a lock a thread of
// the parent held at the fork stays held there.
int CommonDllSoCaller::unloadAtExit() {
  if (m_process.inForkedChild()) return 0;
  return closeLibrary(false);
}

int CommonDllSoCaller::closeLibrary(bool waitForCalls) {
  std::lock_guard<std::mutex> lock(m_mutex);
  void* handle = m_hDll.load();
  if (handle == nullptr) return 0;
  logAddon("free %s", m_strOpenPath.c_str());
  // From here a new pin finds no library; the ones taken before are waited
  // for. Without the wait (at exit) the library stays mapped anyway.
  m_hDll.store(nullptr);
  if (waitForCalls) waitForCallsInFlight();
  dlclose(handle);
  // The next open looks every name up again, and says again what is missing.
  if (waitForCalls || m_nPins.load() == 0) {
    for (int i = 0; i < m_nExports; ++i) {
      m_exports[i].name.store(nullptr);
      m_exports[i].address.store(nullptr);
      m_exports[i].copy.reset();
    }
    m_nExports = 0;
  }
  return 0;
}

void* CommonDllSoCaller::getFuncPointer(const char* name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return lookUpLocked(name);
}

void* CommonDllSoCaller::lookUpLocked(const char* name) {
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

std::string CommonDllSoCaller::openPath() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return isLoaded() ? m_strOpenPath : std::string();
}

bool CommonDllSoCaller::openDiffersFromPath() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!isLoaded()) return false;
  if (m_openInode == 0) return m_strOpenPath != m_strDllPath.m_str;
  struct stat file {};
  if (stat(m_strDllPath.c_str(), &file) != 0) return true;
  return file.st_dev != m_openDevice || file.st_ino != m_openInode;
}

void CommonDllSoCaller::setDllPath(const CUtf8String& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_strDllPath = path;
}

void CommonDllSoCaller::setDllPathLocked(const CUtf8String& path) { m_strDllPath = path; }

// The closing flag is set before the first look at the count, and each
// unpin lowers the count before it looks at the flag: either the wait sees
// the last unpin's count or that unpin wakes it.
void CommonDllSoCaller::waitForCallsInFlight() {
  m_bClosing.store(true);
  {
    std::unique_lock<std::mutex> calls(m_callsMutex);
    m_callsDone.wait(calls, [this] { return m_nPins.load() == 0; });
  }
  m_bClosing.store(false);
}

void CommonDllSoCaller::unpin() {
  if (m_nPins.fetch_sub(1) == 1 && m_bClosing.load()) {
    std::lock_guard<std::mutex> calls(m_callsMutex);
    m_callsDone.notify_all();
  }
}

const CommonDllSoCaller::CachedExport* CommonDllSoCaller::findPublished(const char* name) const {
  for (const CachedExport& entry : m_exports) {
    const char* published = entry.name.load();
    if (published == nullptr) return nullptr;
    if (std::strcmp(published, name) == 0) return &entry;
  }
  return nullptr;
}

CommonDllSoCaller::ExportCall::ExportCall(CommonDllSoCaller& owner, const char* name)
    : m_owner(owner), m_pAddress(nullptr) {
  // Without a lock: a pin, then the open library (an unload clears it before
  // it waits for the pins) and a name looked up before in it.
  owner.m_nPins.fetch_add(1);
  if (owner.isLoaded()) {
    if (const CachedExport* cached = owner.findPublished(name)) {
      m_pAddress = cached->address.load();
      if (m_pAddress != nullptr) return;
      m_strMissedIn = owner.m_strOpenPath;
      owner.unpin();
      return;
    }
  }
  owner.unpin();

  std::lock_guard<std::mutex> lock(owner.m_mutex);
  if (!owner.isLoaded()) {
    // Closed since the caller's check: logged as every lookup without one.
    logAddon("Dll empty");
    m_bClosed = true;
    m_bFirstMiss = true;
    return;
  }
  void* address = nullptr;
  if (const CachedExport* cached = owner.findPublished(name)) {
    address = cached->address.load();
  } else {
    address = owner.lookUpLocked(name);
    m_bFirstMiss = address == nullptr;
    if (owner.m_nExports < kExportSlots) {
      CachedExport& entry = owner.m_exports[owner.m_nExports++];
      const size_t length = std::strlen(name);
      entry.copy.reset(new char[length + 1]);
      std::memcpy(entry.copy.get(), name, length + 1);
      entry.address.store(address);
      // Published last: a reader that finds the name finds its address.
      entry.name.store(entry.copy.get());
    }
  }
  if (address == nullptr) {
    m_strMissedIn = owner.m_strOpenPath;
    return;
  }
  // Under m_mutex with the library open: no unload is under way.
  owner.m_nPins.fetch_add(1);
  m_pAddress = address;
}

// While pinned the library stays open, so its path stays as it was written.
const std::string& CommonDllSoCaller::ExportCall::library() const {
  return m_pAddress != nullptr ? m_owner.m_strOpenPath : m_strMissedIn;
}

CommonDllSoCaller::ExportCall::~ExportCall() {
  if (m_pAddress != nullptr) m_owner.unpin();
}

}  // namespace CHelper

namespace {

ModuleCaller_Backend* g_pBackend = nullptr;

// Among the exit handlers: registered when the caller is made, so it runs
// after every exit handler registered later (the listener's stop at exit).
void closeBackendAtExit() {
  if (g_pBackend != nullptr) g_pBackend->unloadAtExit();
}

}  // namespace

// Never destroyed: a thread that an exit() on another thread leaves inside
// an export, or inside an exported function of ours, still uses it while the
// exit handlers and static destructors run. The exit closes the library
// explicitly instead.
ModuleCaller_Backend& ModuleCaller_Backend::getInstance() {
  static ModuleCaller_Backend* const st_pInstance = [] {
    g_pBackend = new ModuleCaller_Backend;
    (void)std::atexit(closeBackendAtExit);
    return g_pBackend;
  }();
  return *st_pInstance;
}

ModuleCaller_Backend::ModuleCaller_Backend() = default;

ModuleCaller_Backend::~ModuleCaller_Backend() = default;

template <typename Fn, typename... Args>
int ModuleCaller_Backend::callExport(const char* name, int notFound, int& value, Args... args) {
  ExportCall call(*this, name);
  if (call.address() == nullptr) {
    // Said once per open library; the later calls fail quietly.
    if (call.firstMiss()) logAddon("can't find function %s", name);
    if (call.foundClosed()) {
      setFaultOfLastLoad();
    } else {
      setFault(BackendFaultKind::kNoExport, call.library(), name);
    }
    return notFound;
  }
  const Fn function = reinterpret_cast<Fn>(call.address());
  bool threw = false;
  try {
    value = function(args...);
  } catch (...) {
    threw = true;
  }
  if (threw) {
    logAddon("Exception happend, %s", name);
    setFault(BackendFaultKind::kException, call.library(), name);
    return BACKEND_ERR_FAILED;
  }
  return 0;
}

template <typename Fn, typename... Args>
int ModuleCaller_Backend::callRegistration(const char* name, Args... args) {
  if (!isLoaded()) {
    setFaultOfLastLoad();
    return BACKEND_ERR_FAILED;
  }
  int value = 0;
  if (callExport<Fn>(name, BACKEND_ERR_FAILED, value, args...) != 0) return BACKEND_ERR_FAILED;
  if (value == BACKEND_STATUS_OK) return 0;
  std::string library;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    library = m_strOpenPath;
  }
  setFault(BackendFaultKind::kRegistration, library, name, value);
  return BACKEND_ERR_FAILED;
}

int ModuleCaller_Backend::loadDll() {
  if (isLoaded()) return 0;
  int status = CommonDllSoCaller::loadDll();
  if (status == 0) status = do_setDllDirectory();
  if (status == 0) status = do_startSavingExecuteResult_CharStr();
  rememberLoad(status);
  return status;
}

int ModuleCaller_Backend::unloadDll() {
  do_stopAsyncEngine_CharStr();
  return CommonDllSoCaller::unloadDll();
}

void ModuleCaller_Backend::setBackendFolderPath(const CUtf8String& folder) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_strFolderPath = folder;
  setDllPathLocked(folder + '/' + "libsarnwick.so");
}

bool ModuleCaller_Backend::claimRegistration(bool Registration::*step) {
  std::lock_guard<std::mutex> lock(m_mutex);
  void* handle = m_hDll.load();
  auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
                         [handle](const Registration& entry) { return entry.handle == handle; });
  if (it == m_registrations.end()) {
    m_registrations.push_back(Registration{handle, false, false});
    it = m_registrations.end() - 1;
  }
  if ((*it).*step) return false;
  (*it).*step = true;
  return true;
}

// Each step runs at most once per library, whatever its outcome: it is
// marked before the attempt. A library opened again is the same instance,
// which keeps what it was told.
int ModuleCaller_Backend::do_setDllDirectory() {
  if (!claimRegistration(&Registration::directorySet)) return 0;
  logAddon("notify folder path: %s", m_strFolderPath.c_str());
  return callRegistration<int (*)(const char*)>("setDllDirectory", m_strFolderPath.c_str());
}

int ModuleCaller_Backend::do_startSavingExecuteResult_CharStr() {
  if (!claimRegistration(&Registration::savingStarted)) return 0;
  logAddon("start%s", "");
  return callRegistration<int (*)()>("startSavingExecuteResult_CharStr");
}

int ModuleCaller_Backend::do_callAsyncFunction_CharStr(const char* name, const char* param,
                                                       const char* callback) {
  if (!isLoaded()) {
    setFaultOfLastLoad();
    return BACKEND_ERR_NOT_LOADED;
  }
  int value = 0;
  const int status = callExport<int (*)(const char*, const char*, const char*)>(
      "callAsyncFunction_CharStr", BACKEND_ERR_NO_FUNCTION, value, name, param, callback);
  return status != 0 ? status : value;
}

int ModuleCaller_Backend::do_stopAsyncEngine_CharStr() {
  logAddon("start%s", "");
  if (!isLoaded()) {
    setFaultOfLastLoad();
    return BACKEND_ERR_NOT_LOADED;
  }
  int value = 0;
  const int status =
      callExport<int (*)()>("stopAsyncEngine_CharStr", BACKEND_ERR_NO_FUNCTION, value);
  return status != 0 ? status : value;
}

int ModuleCaller_Backend::do_getAsyncExecuteResult_CharStr(char* buffer, int capacity,
                                                           int& length) {
  buffer[0] = '\0';
  length = 0;
  if (!isLoaded()) {
    setFaultOfLastLoad();
    return BACKEND_ERR_NOT_LOADED;
  }
  int value = 0;
  const int status = callExport<int (*)(char*, int, int*)>(
      "getAsyncExecuteResult_CharStr", BACKEND_ERR_NO_FUNCTION, value, buffer, capacity, &length);
  return status != 0 ? status : value;
}
