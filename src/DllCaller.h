// The backend library caller: opens libsarnwick.so, looks up its exports
// and wraps each of them so that every failure becomes a status code.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UTF8String.h"
#include "support/ForkCheck.h"

// Status codes. The call wrappers pass the backend's own values through, so
// a caller cannot tell these from the backend's.
constexpr int BACKEND_ERR_NOT_LOADED = 950;
constexpr int BACKEND_ERR_NO_FUNCTION = 951;
constexpr int BACKEND_ERR_FAILED = 952;
// What the backend's two registration exports answer on success.
constexpr int BACKEND_STATUS_OK = 88880199;

// Why the last failing step on this thread failed. Each thread has its own:
// the JavaScript thread's calls and the listener's polls never see each
// other's.
enum class BackendFaultKind { kNone, kNoFolder, kLoad, kRegistration, kNoExport, kException };
struct BackendFault {
  BackendFaultKind kind = BackendFaultKind::kNone;
  std::string library;  // the library path; empty when no folder was set
  std::string detail;   // kLoad: dlerror()'s text; kRegistration: the step's export name;
                        // kNoExport / kException: the export's name
  int value = 0;        // kRegistration: what the step returned (not 88880199); else 0
};

namespace CHelper {

// Holds one shared library by its path.
//
// Lock order: m_mutex, then m_callsMutex (core/ListenerLife.h has the
// module's whole order). Neither is taken again by the thread that holds it. No export runs while
// m_mutex is held: an export call pins the library instead (ExportCall), and an unload waits for
// the pins to go. A call of an export looked up before takes no lock: it pins with one atomic count
// and finds the address among the lookups published for the open library.
class CommonDllSoCaller {
 public:
  CommonDllSoCaller();
  virtual ~CommonDllSoCaller();
  CommonDllSoCaller(const CommonDllSoCaller&) = delete;
  CommonDllSoCaller& operator=(const CommonDllSoCaller&) = delete;

  // Opens the library at m_strDllPath unless one is open: 0, 950 or 952.
  virtual int loadDll();
  // Closes the library if one is open, after the calls in flight; always 0.
  // The library is opened so that a close never unmaps it: a backend's own
  // threads may outlive its engine stop and run on in its code.
  virtual int unloadDll();
  // The close of the exit handlers: like the generic unload, but without
  // waiting for calls in flight (see closeLibrary). Always 0.
  int unloadAtExit();
  // Whether this process is a child forked from the one that made the
  // caller: the one fork check of the module.
  bool inForkedChild() const noexcept { return m_process.inForkedChild(); }
  // Looks the export up afresh; null (and a log line) when there is none.
  void* getFuncPointer(const char* name);
  // The next load uses the new path; an open library stays open.
  void setDllPath(const CUtf8String& path);
  // The path the next load uses. The thread that sets it only.
  const CUtf8String& dllPath() const { return m_strDllPath; }
  // The path the open library was opened from; empty when none is open.
  std::string openPath();
  // Whether a library is open and the path the next load uses names
  // another file (however it is spelt; a path that names no file is another).
  bool openDiffersFromPath();

  // The calling thread's record of its last failing step: a load (either
  // version), a registration step or an export call. A successful step
  // leaves it as it was, so clear it before the operation it is to explain
  // and read it right after, before the next step (an unload's engine stop
  // is a step too). Any thread may call these.
  //
  // A step that finds no library open (950, or 952 from a registration
  // step) gives the record of this thread's last load that found none open:
  // why that load failed, or kNone when it opened the library or this
  // thread never loaded. The listener's thread never loads, so its 950s
  // come with kNone; the reason is the JavaScript thread's.
  static const BackendFault& lastFault();
  static void clearFault();

 protected:
  // Pins the open library for the duration of one export call, so that an
  // unload on another thread cannot close it under the call. The address
  // comes from the open library's lookup cache: each name is looked up once
  // per open (the first kExportSlots names; any later one at every call),
  // and a missing one is logged only that once.
  class ExportCall {
   public:
    ExportCall(CommonDllSoCaller& owner, const char* name);
    ~ExportCall();
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;
    void* address() const { return m_pAddress; }
    // No address, and this open of the library had not said so before (the
    // lookup has logged its line): the caller logs its own line too.
    bool firstMiss() const { return m_bFirstMiss; }
    // No address because no library was open at the lookup (closed since
    // the caller checked): logged as today, and no name is cached.
    bool foundClosed() const { return m_bClosed; }
    // The path of the library the name was looked up in.
    const std::string& library() const;

   private:
    CommonDllSoCaller& m_owner;
    void* m_pAddress;
    bool m_bFirstMiss = false;
    bool m_bClosed = false;
    std::string m_strMissedIn;  // the path, copied on a miss only
  };

  bool isLoaded() const { return m_hDll.load() != nullptr; }

  // Sets the calling thread's record.
  static void setFault(BackendFaultKind kind, const std::string& library, const std::string& detail,
                       int value = 0);
  // For a step that found no library open: the record of this thread's last
  // load that found none open (kNone when it opened the library, or when
  // this thread never tried).
  static void setFaultOfLastLoad();
  // After a load that found no library open: what it came to, kept for
  // setFaultOfLastLoad.
  static void rememberLoad(int status);

  // Under m_mutex: the open of loadDll (a library opened meanwhile is
  // found open), the lookup of getFuncPointer, and the path's setter.
  int loadLocked();
  void* lookUpLocked(const char* name);
  void setDllPathLocked(const CUtf8String& path);

  std::mutex m_mutex;
  std::atomic<void*> m_hDll;
  CUtf8String m_strDllPath;
  // The path the open library was opened from; written at the open only,
  // so it is stable while an export call pins the library.
  std::string m_strOpenPath;
  // The open library's file, as it was at the open; both 0 when unknown.
  dev_t m_openDevice = 0;
  ino_t m_openInode = 0;

 private:
  // One name looked up in the open library; a null address is a missing
  // export, already logged. Filled under m_mutex and published by its name,
  // read without a lock by pinned calls; emptied at every close, once the
  // pins are gone.
  struct CachedExport {
    std::atomic<const char*> name{nullptr};
    std::atomic<void*> address{nullptr};
    std::unique_ptr<char[]> copy;  // the text `name` points to
  };
  static constexpr int kExportSlots = 16;

  // Pinned, and the library open: the cached lookup of `name`, or null.
  const CachedExport* findPublished(const char* name) const;
  void unpin();

  // The generic unload. At process exit it does not wait for calls in
  // flight: one of them may be held by the exiting thread itself, and a
  // library that stays mapped needs no such wait.
  int closeLibrary(bool waitForCalls);
  void waitForCallsInFlight();

  const ProcessOwner m_process;
  // Export calls in flight. An unload clears m_hDll first, so that a new
  // pin sees no library, then waits for the count to fall to 0; m_bClosing
  // tells the last pin to wake it.
  std::atomic<int> m_nPins{0};
  std::atomic<bool> m_bClosing{false};
  std::mutex m_callsMutex;
  std::condition_variable m_callsDone;
  CachedExport m_exports[kExportSlots];
  int m_nExports = 0;  // guarded by m_mutex
};

}  // namespace CHelper

// The single process-wide caller of libsarnwick.so.
class ModuleCaller_Backend : public CHelper::CommonDllSoCaller {
 public:
  static ModuleCaller_Backend& getInstance();

  ~ModuleCaller_Backend() override;
  // Opens the library and, once per library opened (a reopen of the same
  // library finds its instance with its state), registers its folder and
  // starts its result saving: 0, 950 or 952.
  int loadDll() override;
  // Stops the backend's engine, then closes the library; always 0.
  int unloadDll() override;

  // Sets the folder and the library path "<folder>/libsarnwick.so".
  void setBackendFolderPath(const CUtf8String& folder);

  // Each runs at most once per library, whatever its outcome; with no
  // library open, at most once for "no library".
  int do_setDllDirectory();
  int do_startSavingExecuteResult_CharStr();
  int do_callAsyncFunction_CharStr(const char* name, const char* param, const char* callback);
  int do_stopAsyncEngine_CharStr();
  int do_getAsyncExecuteResult_CharStr(char* buffer, int capacity, int& length);

 private:
  ModuleCaller_Backend();

  // Calls the export by name with the library pinned. Gives 0 and the
  // export's value, notFound when it is missing, 952 when it throws.
  template <typename Fn, typename... Args>
  int callExport(const char* name, int notFound, int& value, Args... args);
  // A registration export: 0 only when it answers BACKEND_STATUS_OK.
  template <typename Fn, typename... Args>
  int callRegistration(const char* name, Args... args);

  // The registration steps a library has had, by its loader handle. Kept
  // for good: a library is never unmapped, so a handle names one library
  // for the life of the process.
  struct Registration {
    void* handle;
    bool directorySet;
    bool savingStarted;
  };
  // Marks the step as run for the open library; false when it had run.
  bool claimRegistration(bool Registration::*step);

  CUtf8String m_strFolderPath;
  std::vector<Registration> m_registrations;  // guarded by m_mutex
};
