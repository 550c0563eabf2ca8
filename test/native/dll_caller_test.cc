// The backend caller against the fake backends: status and log lines of
// every path, registration once per process, the folder's forms, the close
// at exit and the guard that keeps an unload away from a running export.
//
// The caller is a process-wide singleton whose registration flags are never
// cleared, so every case runs in a forked child of its own.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DllCaller.h"
#include "GUILog.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using korvane_test::Lines;
using korvane_test::LogMessages;
using korvane_test::OwnLogFile;
using korvane_test::ReadFile;
using korvane_test::RunInChild;
using korvane_test::SplitLines;
using korvane_test::TempDir;
using korvane_test::WaitFor;

const std::string kBackends = KORVANE_TEST_BACKENDS;

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// {B} the fake backends' folder, {T} the case's temporary folder, {F} the
// folder last given to the caller, {P} the library path made from it.
struct Names {
  std::string temp;
  std::string folder;

  std::string expand(std::string text) const {
    ReplaceAll(text, "{B}", kBackends);
    ReplaceAll(text, "{T}", temp);
    ReplaceAll(text, "{F}", folder);
    ReplaceAll(text, "{P}", folder + "/libsarnwick.so");
    return text;
  }
  Lines expand(const Lines& lines) const {
    Lines expanded;
    for (const std::string& line : lines) expanded.push_back(expand(line));
    return expanded;
  }
};

// The first steps of every child: a trace file of its own, and no log left
// behind by an earlier child.
void BeginChild(const std::string& trace) {
  setenv("KORVANE_FAKE_TRACE", trace.c_str(), 1);
  fs::remove(OwnLogFile());
}

Lines TraceLines(const std::string& trace) { return SplitLines(ReadFile(trace)); }

bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Log and trace lines expected so far in one child. The caller opens every
// library NODELETE, so a close never unmaps it ("unloadable" is the fake that
// would really go away without that); the library constructor and destructor
// lines ("load", "unload") only count where asked for.
class Record {
 public:
  Record(std::string trace, bool traceLoads) : m_trace(std::move(trace)), m_loads(traceLoads) {}

  void expect(const Lines& log, const Lines& trace) {
    m_log.insert(m_log.end(), log.begin(), log.end());
    m_traced.insert(m_traced.end(), trace.begin(), trace.end());
    const Lines logged = LogMessages(OwnLogFile());
    EXPECT_EQ(logged, m_log);
    Lines traced = TraceLines(m_trace);
    if (!m_loads) {
      traced.erase(
          std::remove_if(traced.begin(), traced.end(),
                         [](const std::string& l) { return l == "load" || l == "unload"; }),
          traced.end());
    }
    EXPECT_EQ(traced, m_traced);
    // Later steps are judged by their own lines only.
    m_log = logged;
    m_traced = traced;
  }

 private:
  std::string m_trace;
  bool m_loads;
  Lines m_log;
  Lines m_traced;
};

// ---------------------------------------------------------------- the backend caller, step by step

enum class Op { kFolder, kLoad, kUnload, kCall, kStop, kPoll, kSetDir, kStartSaving };

// A poll result counted with its NUL.
constexpr int kWithNul = -1;

struct Step {
  Op op = Op::kLoad;
  std::string text;   // the folder; the function name of a call
  std::string param;  // the parameter text of a call
  int status = 0;
  Lines log;           // lines the step adds to the log
  Lines trace;         // lines the step adds to the fake's trace
  std::string result;  // of a poll
  int length = 0;      // of a poll
};

Step Make(Op op, int status, Lines log, Lines trace) {
  Step step;
  step.op = op;
  step.status = status;
  step.log = std::move(log);
  step.trace = std::move(trace);
  return step;
}

Step Folder(std::string folder) {
  Step step = Make(Op::kFolder, 0, {}, {});
  step.text = std::move(folder);
  return step;
}
Step Load(int status, Lines log, Lines trace = {}) {
  return Make(Op::kLoad, status, std::move(log), std::move(trace));
}
Step Unload(Lines log, Lines trace = {}) {
  return Make(Op::kUnload, 0, std::move(log), std::move(trace));
}
// A call that the caller refuses before it reaches the backend.
Step CallUnreached(std::string name, std::string param, int status, Lines log = {}) {
  Step step = Make(Op::kCall, status, std::move(log), {});
  step.text = std::move(name);
  step.param = std::move(param);
  return step;
}
// A call that reaches the fake's callAsyncFunction_CharStr.
Step Call(std::string name, std::string param, int status, Lines log = {}) {
  Step step = CallUnreached(name, param, status, std::move(log));
  step.trace = {"callAsyncFunction_CharStr " + name + "|" + param + "|cb"};
  return step;
}
Step Stop(int status, Lines log, Lines trace = {}) {
  return Make(Op::kStop, status, std::move(log), std::move(trace));
}
Step Poll(int status, std::string result, int length, Lines log = {}) {
  Step step = Make(Op::kPoll, status, std::move(log), {});
  step.result = std::move(result);
  step.length = length;
  return step;
}
Step SetDir(int status, Lines log) { return Make(Op::kSetDir, status, std::move(log), {}); }
Step StartSaving(int status, Lines log) {
  return Make(Op::kStartSaving, status, std::move(log), {});
}

void RunStep(const Step& step, Names& names) {
  ModuleCaller_Backend& caller = ModuleCaller_Backend::getInstance();
  switch (step.op) {
    case Op::kFolder:
      names.folder = names.expand(step.text);
      caller.setBackendFolderPath(CUtf8String(names.folder));
      break;
    case Op::kLoad:
      EXPECT_EQ(caller.loadDll(), step.status);
      break;
    case Op::kUnload:
      EXPECT_EQ(caller.unloadDll(), 0);
      break;
    case Op::kCall:
      EXPECT_EQ(caller.do_callAsyncFunction_CharStr(step.text.c_str(), step.param.c_str(), "cb"),
                step.status);
      break;
    case Op::kStop:
      EXPECT_EQ(caller.do_stopAsyncEngine_CharStr(), step.status);
      break;
    case Op::kPoll: {
      // Garbage first: the wrapper must clear the first byte and the length.
      std::vector<char> buffer(1 << 20, 'Z');
      int length = 77;
      EXPECT_EQ(caller.do_getAsyncExecuteResult_CharStr(buffer.data(), 1 << 20, length),
                step.status);
      const std::string result = names.expand(step.result);
      EXPECT_EQ(std::string(buffer.data()), result);
      EXPECT_EQ(length,
                step.length == kWithNul ? static_cast<int>(result.size()) + 1 : step.length);
      break;
    }
    case Op::kSetDir:
      EXPECT_EQ(caller.do_setDllDirectory(), step.status);
      break;
    case Op::kStartSaving:
      EXPECT_EQ(caller.do_startSavingExecuteResult_CharStr(), step.status);
      break;
  }
}

struct CallerCase {
  std::string name;
  bool traceLoads;
  std::vector<Step> steps;
};

void PrintTo(const CallerCase& c, std::ostream* out) { *out << c.name; }

class BackendCaller : public ::testing::TestWithParam<CallerCase> {};

TEST_P(BackendCaller, StatusLogAndBackendCallsOfEachStep) {
  const CallerCase& c = GetParam();
  const TempDir dir;
  const std::string trace = dir / "trace";
  RunInChild([&] {
    BeginChild(trace);
    Names names{dir.path().string(), ""};
    Record record(trace, c.traceLoads);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      RunStep(c.steps[i], names);
      record.expect(names.expand(c.steps[i].log), names.expand(c.steps[i].trace));
    }
  });
}

const char kTry[] = "try load dll :{P}";
const char kLoaded[] = "Load DLL successful ";
const char kNotify[] = "notify folder path: {F}";
const char kStart[] = "start";
const char kFree[] = "free {P}";
const char kSetDirTrace[] = "setDllDirectory {F}";
const char kStartSavingTrace[] = "startSavingExecuteResult_CharStr";
const char kStopTrace[] = "stopAsyncEngine_CharStr";
const char kNoFile[] = "{P}: cannot open shared object file: No such file or directory";
const Lines kFirstLoad = {kTry, kLoaded, kNotify, kStart};
const Lines kPlainLoad = {kTry, kLoaded};
const Lines kBackendUnload = {kStart, kFree};

Lines Missing(const std::string& name) {
  return {"Dlsym Error: {P}: undefined symbol: " + name, "can't find function " + name};
}
Lines Plus(Lines lines, const Lines& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}
std::string Info(const std::string& folder, int registered, int stops = 0) {
  const std::string n = std::to_string(registered);
  return "{\"folder\":\"" + folder + "\",\"setDllDirectory\":" + n + ",\"startSaving\":" + n +
         ",\"stop\":" + std::to_string(stops) + "}";
}

// setDllDirectory fails: the next load, after the caller's unload, only
// starts the result saving, and the one after that registers nothing.
CallerCase SetDirFails(const std::string& variant, const Lines& extraLines, bool reached) {
  return {
      "SetDllDirectory_" + variant,
      false,
      {Folder("{B}/" + variant),
       Load(952, Plus({kTry, kLoaded, kNotify}, extraLines),
            reached ? Lines{kSetDirTrace} : Lines{}),
       Unload(kBackendUnload, {kStopTrace}), Load(0, {kTry, kLoaded, kStart}, {kStartSavingTrace}),
       Unload(kBackendUnload, {kStopTrace}), Load(0, kPlainLoad)}};
}

// startSavingExecuteResult_CharStr fails: no later load registers anything.
CallerCase StartSavingFails(const std::string& variant, const Lines& extraLines, bool reached) {
  return {"StartSaving_" + variant,
          false,
          {Folder("{B}/" + variant),
           Load(952, Plus(kFirstLoad, extraLines),
                reached ? Lines{kSetDirTrace, kStartSavingTrace} : Lines{kSetDirTrace}),
           Unload(kBackendUnload, {kStopTrace}), Load(0, kPlainLoad),
           Unload(kBackendUnload, {kStopTrace}), Load(0, kPlainLoad)}};
}

const CallerCase kLoadCases[] = {
    {"PathNotSet",
     true,
     {Load(950, {"dll dir path not specified"}), Unload({kStart}), CallUnreached("ret", "1", 950),
      Poll(950, "", 0), Stop(950, {kStart})}},
    {"OpenFailsThenOpensOnceTheFolderIsRight",
     true,
     {Folder("{T}/missing"), Load(952, {kTry, std::string("Load failed ") + kNoFile}),
      Load(952, {kTry, std::string("Load failed ") + kNoFile}), Unload({kStart}),
      Folder("{B}/unloadable"), Load(0, kFirstLoad, {"load", kSetDirTrace, kStartSavingTrace})}},
    {"ImmediateBindingRefusesAnUnresolvedSymbol",
     true,
     {Folder("{B}/unresolved"),
      Load(952, {kTry, "Load failed {P}: undefined symbol: korvaneFakeUnresolved"})}},
    {"RegistersOncePerProcessNotOncePerLoad",
     true,
     {Folder("{B}/unloadable"), Load(0, kFirstLoad, {"load", kSetDirTrace, kStartSavingTrace}),
      Load(0, {}), Unload(kBackendUnload, {kStopTrace}), Load(0, kPlainLoad),
      // A close never unmaps: the same instance came back, still registered,
      // though the library would really go away without NODELETE.
      Call("info", "", 0), Poll(0, Info("{B}/unloadable", 1, 1), kWithNul),
      Unload(kBackendUnload, {kStopTrace}), Unload({kStart})}},
    SetDirFails("setdir_zero", {}, true),
    SetDirFails("setdir_other", {}, true),
    SetDirFails("setdir_throw", {"Exception happend, setDllDirectory"}, true),
    SetDirFails("no_setdir", Missing("setDllDirectory"), false),
    StartSavingFails("startsave_zero", {}, true),
    StartSavingFails("startsave_throw", {"Exception happend, startSavingExecuteResult_CharStr"},
                     true),
    StartSavingFails("no_startsave", Missing("startSavingExecuteResult_CharStr"), false),
    {"RegistrationWrappersWithoutLibrary",
     false,
     {Folder("{B}/ok"), SetDir(952, {kNotify}), SetDir(0, {}), StartSaving(952, {kStart}),
      StartSaving(0, {}), Load(0, kPlainLoad)}},
};
INSTANTIATE_TEST_SUITE_P(Load, BackendCaller, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return info.param.name; });

const CallerCase kCallCases[] = {
    {"WithoutLibrary",
     false,
     {Folder("{B}/ok"), CallUnreached("ret", "7", 950), Poll(950, "", 0), Stop(950, {kStart})}},
    {"BackendValuesPassThrough",
     false,
     {Folder("{B}/ok"), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      Call("ret", "951", 951), Call("ret", "-7", -7), Poll(1, "", 0), Call("emit", "hello", 0),
      Poll(0, "hello", 6), Call("emit_nonul", "abc", 0), Poll(0, "abc", 3),
      Stop(0, {kStart}, {kStopTrace})}},
    {"CallThrowsAnyType",
     false,
     {Folder("{B}/ok"), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      Call("throw_std", "", 952, {"Exception happend, callAsyncFunction_CharStr"}),
      Call("throw_int", "", 952, {"Exception happend, callAsyncFunction_CharStr"}),
      Call("throw_other", "", 952, {"Exception happend, callAsyncFunction_CharStr"}),
      Call("ret", "5", 5)}},
    {"CallMissing",
     false,
     {Folder("{B}/no_call"), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      CallUnreached("ret", "1", 951, Missing("callAsyncFunction_CharStr"))}},
    {"StopMissing",
     false,
     {Folder("{B}/no_stop"), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      Stop(951, Plus({kStart}, Missing("stopAsyncEngine_CharStr"))),
      Unload(Plus(Plus({kStart}, Missing("stopAsyncEngine_CharStr")), {kFree}))}},
    {"StopThrows",
     false,
     {Folder("{B}/stop_throw"), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      Stop(952, {kStart, "Exception happend, stopAsyncEngine_CharStr"}, {kStopTrace}),
      Unload({kStart, "Exception happend, stopAsyncEngine_CharStr", kFree}, {kStopTrace})}},
    {"PollMissing",
     false,
     {Folder("{B}/no_poll"), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      Poll(951, "", 0, Missing("getAsyncExecuteResult_CharStr"))}},
    {"PollThrows",
     false,
     {Folder("{B}/ok"), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      Call("poll_throw", "1", 0),
      Poll(952, "", 0, {"Exception happend, getAsyncExecuteResult_CharStr"}), Poll(1, "", 0)}},
};
INSTANTIATE_TEST_SUITE_P(Call, BackendCaller, ::testing::ValuesIn(kCallCases),
                         [](const auto& info) { return info.param.name; });

const CallerCase kFolderCases[] = {
    {"TrailingSlashGivesTwoSlashes",
     true,
     {Folder("{B}/unloadable/"),
      Load(0,
           {"try load dll :{B}/unloadable//libsarnwick.so", kLoaded,
            "notify folder path: {B}/unloadable/", kStart},
           {"load", "setDllDirectory {B}/unloadable/", kStartSavingTrace})}},
    {"EmptyFolderGivesThePathAtTheRoot",
     true,
     {Folder(""), Load(952, {"try load dll :/libsarnwick.so",
                             "Load failed /libsarnwick.so: cannot open shared "
                             "object file: No such file or directory"})}},
    // The open library stays open and is never told the new folder; the new
    // path serves the next load, which registers nothing.
    {"SecondFolderWhileOpen",
     true,
     {Folder("{B}/unloadable"), Load(0, kFirstLoad, {"load", kSetDirTrace, kStartSavingTrace}),
      Folder("{B}/ok"), Load(0, {}), Call("info", "", 0),
      Poll(0, Info("{B}/unloadable", 1), kWithNul),
      Unload({kStart, "free {B}/ok/libsarnwick.so"}, {kStopTrace}),
      Load(0, {"try load dll :{B}/ok/libsarnwick.so", kLoaded}, {"load"}), Call("info", "", 0),
      Poll(0, Info("", 0), kWithNul)}},
};
INSTANTIATE_TEST_SUITE_P(Folder, BackendCaller, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- the generic caller

TEST(GenericCaller, OpensLooksUpAndClosesWithoutBackendSteps) {
  const TempDir dir;
  const std::string trace = dir / "trace";
  RunInChild([&] {
    BeginChild(trace);
    Names names{dir.path().string(), ""};
    Record record(trace, true);
    CHelper::CommonDllSoCaller caller;

    EXPECT_EQ(caller.loadDll(), 950);
    record.expect({"dll dir path not specified"}, {});
    EXPECT_EQ(caller.getFuncPointer("setDllDirectory"), nullptr);
    record.expect({"Dll empty"}, {});
    EXPECT_EQ(caller.unloadDll(), 0);
    record.expect({}, {});

    names.folder = dir / "missing";
    caller.setDllPath(CUtf8String(names.expand("{P}")));
    EXPECT_EQ(caller.loadDll(), 952);
    record.expect(names.expand(Lines{kTry, std::string("Load failed ") + kNoFile}), {});

    names.folder = kBackends + "/unloadable";
    caller.setDllPath(CUtf8String(names.expand("{P}")));
    EXPECT_EQ(caller.loadDll(), 0);
    record.expect(names.expand(kPlainLoad), {"load"});
    EXPECT_EQ(caller.loadDll(), 0);
    record.expect({}, {});

    // The address is the export itself, looked up without a log line.
    const auto setDir =
        reinterpret_cast<int (*)(const char*)>(caller.getFuncPointer("setDllDirectory"));
    ASSERT_NE(setDir, nullptr);
    EXPECT_EQ(setDir("/x"), BACKEND_STATUS_OK);
    record.expect({}, {"setDllDirectory /x"});
    EXPECT_EQ(caller.getFuncPointer("noSuchExport"), nullptr);
    record.expect(names.expand(Lines{"Dlsym Error: {P}: undefined symbol: noSuchExport"}), {});

    // A new path leaves the open library open; the close names the new path.
    caller.setDllPath(CUtf8String("/elsewhere/libsarnwick.so"));
    EXPECT_EQ(caller.loadDll(), 0);
    EXPECT_NE(caller.getFuncPointer("setDllDirectory"), nullptr);
    record.expect({}, {});
    EXPECT_EQ(caller.unloadDll(), 0);
    // Closed, not unmapped: the library's destructor waits for the exit.
    record.expect({"free /elsewhere/libsarnwick.so"}, {});
    EXPECT_EQ(caller.unloadDll(), 0);
    record.expect({}, {});
  });
}

// Lets a test hold the caller's lock.
class LockableCaller : public CHelper::CommonDllSoCaller {
 public:
  std::recursive_mutex& lock() { return m_mutex; }
};

// True while the thread sleeps in futex() on the word at address.
bool WaitsOnFutex(pid_t tid, const void* word) {
  std::istringstream syscall(ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall"));
  long number = -1;
  std::string firstArgument;
  syscall >> number >> firstArgument;
  return number == SYS_futex && !firstArgument.empty() &&
         std::stoull(firstArgument, nullptr, 16) == reinterpret_cast<uintptr_t>(word);
}

TEST(GenericCaller, LoadThatWaitedForTheLockFindsTheLibraryOpen) {
  if (!fs::exists("/proc/self/syscall")) {
    GTEST_SKIP() << "no /proc/<pid>/syscall to see the second thread wait for the lock";
  }
  const TempDir dir;
  RunInChild([&] {
    BeginChild(dir / "trace");
    const std::string path = kBackends + "/unloadable/libsarnwick.so";
    LockableCaller caller;
    caller.setDllPath(CUtf8String(path));
    caller.lock().lock();
    std::atomic<pid_t> tid{0};
    int status = -1;
    std::thread second([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      status = caller.loadDll();
    });
    EXPECT_TRUE(
        WaitFor([&] { return tid != 0 && WaitsOnFutex(tid, caller.lock().native_handle()); }));
    EXPECT_EQ(caller.loadDll(), 0);
    caller.lock().unlock();
    second.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(LogMessages(OwnLogFile()),
              (Lines{"try load dll :" + path, kLoaded, "try load dll :" + path}));
    EXPECT_EQ(TraceLines(dir / "trace"), Lines{"load"});
  });
}

// ---------------------------------------------------------------- exit

struct ExitCase {
  const char* name;
  bool logFirst;
  bool unloadFirst;
  Lines log;
  Lines trace;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class CallerAtExit : public ::testing::TestWithParam<ExitCase> {};

[[noreturn]] void LoadThenExit(const ExitCase& c, const std::string& trace) {
  BeginChild(trace);
  if (c.logFirst) logAddon("before");
  ModuleCaller_Backend& caller = ModuleCaller_Backend::getInstance();
  caller.setBackendFolderPath(CUtf8String(kBackends + "/unloadable"));
  if (caller.loadDll() != 0) _exit(2);
  if (c.unloadFirst) caller.unloadDll();
  std::exit(0);
}

// The exit handler closes an open library with the generic unload: "free"
// and no stopAsyncEngine_CharStr, and the log still takes its line.
TEST_P(CallerAtExit, ClosesAnOpenLibraryWithoutStoppingTheBackend) {
  const ExitCase& c = GetParam();
  const TempDir dir;
  const std::string trace = dir / "trace";
  EXPECT_EXIT(LoadThenExit(c, trace), ::testing::ExitedWithCode(0), "");
  const Names names{"", kBackends + "/unloadable"};
  EXPECT_EQ(LogMessages(OwnLogFile()), names.expand(c.log));
  EXPECT_EQ(TraceLines(trace), names.expand(c.trace));
}

const ExitCase kExitCases[] = {
    {"InstanceBeforeTheLog",
     false,
     false,
     Plus(kFirstLoad, {kFree}),
     {"load", kSetDirTrace, kStartSavingTrace, "unload"}},
    {"LogBeforeTheInstance",
     true,
     false,
     Plus(Plus({"before"}, kFirstLoad), {kFree}),
     {"load", kSetDirTrace, kStartSavingTrace, "unload"}},
    {"LibraryClosedBeforeExit",
     false,
     true,
     Plus(kFirstLoad, kBackendUnload),
     {"load", kSetDirTrace, kStartSavingTrace, kStopTrace, "unload"}},
};
INSTANTIATE_TEST_SUITE_P(Table, CallerAtExit, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- unload against a running export

// Loads the unloadable fake and has its next poll held for holdMs.
ModuleCaller_Backend& LoadWithHeldPoll(const std::string& trace, bool& ready,
                                       const char* holdMs = "500") {
  BeginChild(trace);
  ModuleCaller_Backend& caller = ModuleCaller_Backend::getInstance();
  caller.setBackendFolderPath(CUtf8String(kBackends + "/unloadable"));
  ready =
      caller.loadDll() == 0 && caller.do_callAsyncFunction_CharStr("poll_hold", holdMs, "cb") == 0;
  return caller;
}

TEST(UnloadGuard, UnloadReturnsOnlyAfterTheRunningExportReturned) {
  const TempDir dir;
  const std::string trace = dir / "trace";
  RunInChild([&] {
    bool ready = false;
    ModuleCaller_Backend& caller = LoadWithHeldPoll(trace, ready);
    ASSERT_TRUE(ready);
    std::vector<char> buffer(1 << 20);
    int length = 0;
    int status = -1;
    std::thread poller(
        [&] { status = caller.do_getAsyncExecuteResult_CharStr(buffer.data(), 1 << 20, length); });
    EXPECT_TRUE(WaitFor([&] { return Contains(TraceLines(trace), "poll held"); }));
    EXPECT_EQ(caller.unloadDll(), 0);
    const Lines afterUnload = TraceLines(trace);
    poller.join();

    EXPECT_TRUE(Contains(afterUnload, "poll released"));
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(buffer.data(), "unblocked");
    EXPECT_EQ(length, 10);
    const Names names{"", kBackends + "/unloadable"};
    EXPECT_EQ(LogMessages(OwnLogFile()), names.expand(Plus(kFirstLoad, kBackendUnload)));
    EXPECT_EQ(caller.do_getAsyncExecuteResult_CharStr(buffer.data(), 1 << 20, length), 950);
  });
}

[[noreturn]] void ExitDuringHeldPoll(const std::string& trace) {
  bool ready = false;
  ModuleCaller_Backend& caller = LoadWithHeldPoll(trace, ready, "5000");
  if (!ready) _exit(2);
  std::thread([&caller] {
    // Never freed: the exit handlers must not take it away from the poll.
    char* buffer = new char[1 << 20];
    int length = 0;
    caller.do_getAsyncExecuteResult_CharStr(buffer, 1 << 20, length);
  }).detach();
  if (!WaitFor([&] { return Contains(TraceLines(trace), "poll held"); })) _exit(2);
  std::exit(0);
}

// The exiting thread may itself be inside an export, and the library stays
// mapped after the close, so the close at exit waits for no call in flight.
TEST(UnloadGuard, ExitClosesTheLibraryWithoutWaitingForTheRunningExport) {
  const TempDir dir;
  const std::string trace = dir / "trace";
  EXPECT_EXIT(ExitDuringHeldPoll(trace), ::testing::ExitedWithCode(0), "");
  const Lines traced = TraceLines(trace);
  EXPECT_TRUE(Contains(traced, "poll held"));
  EXPECT_FALSE(Contains(traced, "poll released"));
  EXPECT_FALSE(Contains(traced, kStopTrace));
  const Names names{"", kBackends + "/unloadable"};
  EXPECT_EQ(LogMessages(OwnLogFile()), names.expand(Plus(kFirstLoad, {kFree})));
}

}  // namespace
