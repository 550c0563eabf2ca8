// The backend library caller: opens libsarnwick.so, looks up its exports
// and wraps each of them so that every failure becomes a status code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "UTF8String.h"

// Status codes. The call wrappers pass the backend's own values through, so
// a caller cannot tell these from the backend's.
constexpr int BACKEND_ERR_NOT_LOADED = 950;
constexpr int BACKEND_ERR_NO_FUNCTION = 951;
constexpr int BACKEND_ERR_FAILED = 952;
// What the backend's two registration exports answer on success.
constexpr int BACKEND_STATUS_OK = 88880199;

namespace CHelper {

// Holds one shared library by its path.
//
// Lock order: m_mutex, then m_callsMutex, then the log's lock (always the
// innermost). No export runs while m_mutex is held: an export call pins the
// library instead (ExportCall), and an unload waits for the pins to go.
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
  // Looks the export up afresh; null (and a log line) when there is none.
  void* getFuncPointer(const char* name);
  // The next load uses the new path; an open library stays open.
  void setDllPath(const CUtf8String& path);

 protected:
  // Pins the open library for the duration of one export call, so that an
  // unload on another thread cannot close it under the call.
  class ExportCall {
   public:
    ExportCall(CommonDllSoCaller& owner, const char* name);
    ~ExportCall();
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;
    void* address() const { return m_pAddress; }

   private:
    CommonDllSoCaller& m_owner;
    void* m_pAddress;
  };

  bool isLoaded() const { return m_hDll.load() != nullptr; }

  std::recursive_mutex m_mutex;
  std::atomic<void*> m_hDll;
  CUtf8String m_strDllPath;

 private:
  // The generic unload. At process exit it does not wait for calls in
  // flight: one of them may be held by the exiting thread itself, and a
  // library that stays mapped needs no such wait.
  int closeLibrary(bool waitForCalls);
  void waitForCallsInFlight();

  std::mutex m_callsMutex;
  std::condition_variable m_callsDone;
  int m_nCallsInFlight = 0;
};

}  // namespace CHelper

// The single process-wide caller of libsarnwick.so.
class ModuleCaller_Backend : public CHelper::CommonDllSoCaller {
 public:
  static ModuleCaller_Backend& getInstance();

  ~ModuleCaller_Backend() override;
  // Opens the library and, once per process, registers its folder and
  // starts its result saving: 0, 950 or 952.
  int loadDll() override;
  // Stops the backend's engine, then closes the library; always 0.
  int unloadDll() override;

  // Sets the folder and the library path "<folder>/libsarnwick.so".
  void setBackendFolderPath(const CUtf8String& folder);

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

  CUtf8String m_strFolderPath;
};
