// The backend caller against the fake backends: status, log lines and the
// thread's fault record of every path, registration once per library,
// missing exports said once per open library, the folder's forms, the close
// at exit and the guard that keeps an unload away from a running export.
//
// The caller is a process-wide singleton whose registrations are never
// forgotten, so every case runs in a forked child of its own.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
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

// What the thread's fault record must hold after a step; library and detail
// are expanded like the log lines.
struct Fault {
  BackendFaultKind kind;
  std::string library;
  std::string detail;
  int value = 0;
};

const char* KindName(BackendFaultKind kind) {
  switch (kind) {
    case BackendFaultKind::kNone:
      return "none";
    case BackendFaultKind::kNoFolder:
      return "no folder";
    case BackendFaultKind::kLoad:
      return "load";
    case BackendFaultKind::kRegistration:
      return "registration";
    case BackendFaultKind::kNoExport:
      return "no export";
    case BackendFaultKind::kException:
      return "exception";
  }
  return "?";
}

// One line per record, so that a mismatch shows every field.
std::string Describe(BackendFaultKind kind, const std::string& library, const std::string& detail,
                     int value) {
  return std::string(KindName(kind)) + " | " + library + " | " + detail + " | " +
         std::to_string(value);
}
std::string Describe(const BackendFault& fault) {
  return Describe(fault.kind, fault.library, fault.detail, fault.value);
}

struct Step {
  Op op = Op::kLoad;
  std::string text;   // the folder; the function name of a call
  std::string param;  // the parameter text of a call
  int status = 0;
  Lines log;           // lines the step adds to the log
  Lines trace;         // lines the step adds to the fake's trace
  std::string result;  // of a poll
  int length = 0;      // of a poll
  std::optional<Fault> fault;
};

// The step, and the calling thread's record after it (cleared before it, as
// a caller that wants the reason does).
Step Faulted(Step step, Fault fault) {
  step.fault = std::move(fault);
  return step;
}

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
  ModuleCaller_Backend::clearFault();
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
  if (step.fault) {
    const Fault& want = *step.fault;
    EXPECT_EQ(
        Describe(ModuleCaller_Backend::lastFault()),
        Describe(want.kind, names.expand(want.library), names.expand(want.detail), want.value));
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
    // Without a library each step runs once, for "no library"; the library
    // opened afterwards is another one, registered in full.
    {"RegistrationWrappersWithoutLibrary",
     false,
     {Folder("{B}/ok"), SetDir(952, {kNotify}), SetDir(0, {}), StartSaving(952, {kStart}),
      StartSaving(0, {}), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace})}},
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
    // The unload's stop finds the export missing again, and says nothing
    // more about it.
    {"StopMissing",
     false,
     {Folder("{B}/no_stop"), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      Stop(951, Plus({kStart}, Missing("stopAsyncEngine_CharStr"))), Unload({kStart, kFree})}},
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
    // path serves the next load, which opens another library and registers it.
    {"SecondFolderWhileOpen",
     true,
     {Folder("{B}/unloadable"), Load(0, kFirstLoad, {"load", kSetDirTrace, kStartSavingTrace}),
      Folder("{B}/ok"), Load(0, {}), Call("info", "", 0),
      Poll(0, Info("{B}/unloadable", 1), kWithNul),
      Unload({kStart, "free {B}/unloadable/libsarnwick.so"}, {kStopTrace}),
      Load(0, kFirstLoad, {"load", kSetDirTrace, kStartSavingTrace}), Call("info", "", 0),
      Poll(0, Info("{B}/ok", 1), kWithNul)}},
};
INSTANTIATE_TEST_SUITE_P(Folder, BackendCaller, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return info.param.name; });

// Registration belongs to the library (the loader's handle), not to the
// process: another library is registered on its own, the same one opened
// again (by any path: a close never unmaps it) is not.
const CallerCase kRegistrationCases[] = {
    {"EachLibraryOnce",
     false,
     {Folder("{B}/ok"), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      Unload(kBackendUnload, {kStopTrace}), Folder("{B}/unloadable"),
      Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}), Call("info", "", 0),
      Poll(0, Info("{B}/unloadable", 1), kWithNul), Unload(kBackendUnload, {kStopTrace}),
      Folder("{B}/ok"), Load(0, kPlainLoad), Call("info", "", 0),
      Poll(0, Info("{B}/ok", 1, 1), kWithNul), Unload(kBackendUnload, {kStopTrace}),
      Folder("{B}/ok/"), Load(0, kPlainLoad), Call("info", "", 0),
      Poll(0, Info("{B}/ok", 1, 2), kWithNul)}},
    // A failed step of one library is that library's: the next library is
    // registered in full, and the first one, opened again, runs only the
    // step it had not run.
    {"FailureStaysWithItsLibrary",
     false,
     {Folder("{B}/setdir_zero"), Load(952, {kTry, kLoaded, kNotify}, {kSetDirTrace}),
      Unload(kBackendUnload, {kStopTrace}), Folder("{B}/ok"),
      Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}), Unload(kBackendUnload, {kStopTrace}),
      Folder("{B}/setdir_zero"), Load(0, {kTry, kLoaded, kStart}, {kStartSavingTrace}),
      Unload(kBackendUnload, {kStopTrace}), Folder("{B}/startsave_zero"),
      Load(952, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      Unload(kBackendUnload, {kStopTrace}), Load(0, kPlainLoad)}},
};
INSTANTIATE_TEST_SUITE_P(Registration, BackendCaller, ::testing::ValuesIn(kRegistrationCases),
                         [](const auto& info) { return info.param.name; });

// A missing export, used over and over: looked up and logged once per open
// of the library, then the same status without a word; the record names it
// every time. A close forgets it, and the next open says it once more.
struct MissingCase {
  const char* name;
  const char* variant;
  Op op;
  const char* exportName;
};

constexpr int kRepeats = 100;

CallerCase MissingUsedOften(const MissingCase& m) {
  const Fault fault{BackendFaultKind::kNoExport, "{P}", m.exportName};
  const auto use = [&](bool first) {
    // The stop writes its own line whatever happens.
    const Lines lead = m.op == Op::kStop ? Lines{kStart} : Lines{};
    const Lines log = first ? Plus(lead, Missing(m.exportName)) : lead;
    switch (m.op) {
      case Op::kCall:
        return Faulted(CallUnreached("ret", "1", 951, log), fault);
      case Op::kStop:
        return Faulted(Stop(951, log), fault);
      default:
        return Faulted(Poll(951, "", 0, log), fault);
    }
  };
  CallerCase c{m.name, false, {Folder(std::string("{B}/") + m.variant)}};
  for (int open = 0; open < 2; ++open) {
    c.steps.push_back(open == 0 ? Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace})
                                : Load(0, kPlainLoad));
    for (int i = 0; i < kRepeats; ++i) c.steps.push_back(use(i == 0));
    const bool stopMissing = m.op == Op::kStop;
    c.steps.push_back(Unload(kBackendUnload, stopMissing ? Lines{} : Lines{kStopTrace}));
  }
  return c;
}

const MissingCase kMissingCases[] = {
    {"PollMissing", "no_poll", Op::kPoll, "getAsyncExecuteResult_CharStr"},
    {"CallMissing", "no_call", Op::kCall, "callAsyncFunction_CharStr"},
    {"StopMissing", "no_stop", Op::kStop, "stopAsyncEngine_CharStr"},
};

std::vector<CallerCase> MissingUsedOftenCases() {
  std::vector<CallerCase> cases;
  for (const MissingCase& m : kMissingCases) cases.push_back(MissingUsedOften(m));
  return cases;
}
INSTANTIATE_TEST_SUITE_P(MissingOncePerOpen, BackendCaller,
                         ::testing::ValuesIn(MissingUsedOftenCases()),
                         [](const auto& info) { return info.param.name; });

// The record of each failing step: which kind, the library, the detail. A
// step that found no library open gives the record of this thread's last
// load that found none open: kNone when it opened the library (or when
// there was none).
constexpr BackendFaultKind kNone = BackendFaultKind::kNone;
constexpr BackendFaultKind kNoFolder = BackendFaultKind::kNoFolder;
constexpr BackendFaultKind kLoadFault = BackendFaultKind::kLoad;
constexpr BackendFaultKind kRegistration = BackendFaultKind::kRegistration;
constexpr BackendFaultKind kNoExport = BackendFaultKind::kNoExport;
constexpr BackendFaultKind kException = BackendFaultKind::kException;

const Fault kNoFault{kNone, "", ""};

// The first load of the variant fails at a registration step with the
// record given; the library stays open and its calls reach it; opened
// again it loads, running only a step it had not run, and the record of
// that load is clear.
enum class Failing { kSetDir, kStartSaving };

CallerCase RegistrationFault(const std::string& variant, Failing failing, const Lines& loadLog,
                             const Lines& loadTrace, const Fault& fault) {
  const bool setDirFailed = failing == Failing::kSetDir;
  const Step reopen =
      setDirFailed ? Load(0, {kTry, kLoaded, kStart}, {kStartSavingTrace}) : Load(0, kPlainLoad);
  return {"Registration_" + variant,
          false,
          {Folder("{B}/" + variant), Faulted(Load(952, loadLog, loadTrace), fault),
           Faulted(Call("ret", "5", 5), kNoFault), Faulted(Load(0, {}), kNoFault),
           Unload(kBackendUnload, {kStopTrace}), Faulted(CallUnreached("ret", "1", 950), fault),
           Faulted(reopen, kNoFault), Unload(kBackendUnload, {kStopTrace}),
           Faulted(CallUnreached("ret", "1", 950), kNoFault)}};
}

const CallerCase kFaultCases[] = {
    {"NothingTriedOnThisThread",
     false,
     {Folder("{B}/ok"), Faulted(CallUnreached("ret", "1", 950), kNoFault),
      Faulted(Poll(950, "", 0), kNoFault), Faulted(Stop(950, {kStart}), kNoFault)}},
    {"NoFolder",
     false,
     {Faulted(Load(950, {"dll dir path not specified"}), {kNoFolder, "", ""}),
      Faulted(CallUnreached("ret", "1", 950), {kNoFolder, "", ""}),
      Faulted(Poll(950, "", 0), {kNoFolder, "", ""}),
      Faulted(Stop(950, {kStart}), {kNoFolder, "", ""}),
      Faulted(Unload({kStart}), {kNoFolder, "", ""})}},
    {"LibraryDoesNotOpen",
     false,
     {Folder("{T}/missing"),
      Faulted(Load(952, {kTry, std::string("Load failed ") + kNoFile}),
              {kLoadFault, "{P}", kNoFile}),
      Faulted(CallUnreached("ret", "1", 950), {kLoadFault, "{P}", kNoFile}),
      Faulted(Poll(950, "", 0), {kLoadFault, "{P}", kNoFile}),
      // A load that opens the library clears what the failed one left.
      Folder("{B}/ok"), Faulted(Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}), kNoFault),
      Unload(kBackendUnload, {kStopTrace}), Faulted(CallUnreached("ret", "1", 950), kNoFault)}},
    {"LibraryWithAnUnresolvedSymbol",
     false,
     {Folder("{B}/unresolved"),
      Faulted(Load(952, {kTry, "Load failed {P}: undefined symbol: korvaneFakeUnresolved"}),
              {kLoadFault, "{P}", "{P}: undefined symbol: korvaneFakeUnresolved"})}},
    RegistrationFault("setdir_zero", Failing::kSetDir, {kTry, kLoaded, kNotify}, {kSetDirTrace},
                      {kRegistration, "{P}", "setDllDirectory", 0}),
    RegistrationFault("setdir_other", Failing::kSetDir, {kTry, kLoaded, kNotify}, {kSetDirTrace},
                      {kRegistration, "{P}", "setDllDirectory", 1}),
    RegistrationFault("startsave_zero", Failing::kStartSaving, kFirstLoad,
                      {kSetDirTrace, kStartSavingTrace},
                      {kRegistration, "{P}", "startSavingExecuteResult_CharStr", 0}),
    RegistrationFault("no_setdir", Failing::kSetDir,
                      Plus({kTry, kLoaded, kNotify}, Missing("setDllDirectory")), {},
                      {kNoExport, "{P}", "setDllDirectory"}),
    RegistrationFault("no_startsave", Failing::kStartSaving,
                      Plus(kFirstLoad, Missing("startSavingExecuteResult_CharStr")), {kSetDirTrace},
                      {kNoExport, "{P}", "startSavingExecuteResult_CharStr"}),
    RegistrationFault("setdir_throw", Failing::kSetDir,
                      {kTry, kLoaded, kNotify, "Exception happend, setDllDirectory"},
                      {kSetDirTrace}, {kException, "{P}", "setDllDirectory"}),
    RegistrationFault("startsave_throw", Failing::kStartSaving,
                      Plus(kFirstLoad, {"Exception happend, startSavingExecuteResult_CharStr"}),
                      {kSetDirTrace, kStartSavingTrace},
                      {kException, "{P}", "startSavingExecuteResult_CharStr"}),
    {"ExportsThrow",
     false,
     {Folder("{B}/ok"), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      Faulted(Call("throw_int", "", 952, {"Exception happend, callAsyncFunction_CharStr"}),
              {kException, "{P}", "callAsyncFunction_CharStr"}),
      Faulted(Call("poll_throw", "1", 0), kNoFault),
      Faulted(Poll(952, "", 0, {"Exception happend, getAsyncExecuteResult_CharStr"}),
              {kException, "{P}", "getAsyncExecuteResult_CharStr"}),
      // A backend's own status, even one of ours, is no fault of the caller's.
      Faulted(Call("ret", "951", 951), kNoFault), Faulted(Poll(1, "", 0), kNoFault)}},
    {"StopThrows",
     false,
     {Folder("{B}/stop_throw"), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      Faulted(Stop(952, {kStart, "Exception happend, stopAsyncEngine_CharStr"}, {kStopTrace}),
              {kException, "{P}", "stopAsyncEngine_CharStr"})}},
    // A call into another library names that library.
    {"TheRecordNamesTheOpenLibrary",
     false,
     {Folder("{B}/no_call"), Load(0, kFirstLoad, {kSetDirTrace, kStartSavingTrace}),
      Folder("{B}/ok"),
      Faulted(CallUnreached("ret", "1", 951,
                            {"Dlsym Error: {B}/no_call/libsarnwick.so: undefined symbol: "
                             "callAsyncFunction_CharStr",
                             "can't find function callAsyncFunction_CharStr"}),
              {kNoExport, "{B}/no_call/libsarnwick.so", "callAsyncFunction_CharStr"})}},
};
INSTANTIATE_TEST_SUITE_P(Fault, BackendCaller, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return info.param.name; });

// Polls on another thread while this one opens and closes the library over
// and over: each open says the poll export is missing once, however the
// polls fall. The lookup's line is written under the caller's lock, as
// are the open's and the close's, so it lands inside its own open.
TEST(MissingExport, SaidAtMostOncePerOpenWhilePollsRaceOpensAndCloses) {
  const TempDir dir;
  RunInChild([&] {
    BeginChild(dir / "trace");
    ModuleCaller_Backend& caller = ModuleCaller_Backend::getInstance();
    caller.setBackendFolderPath(CUtf8String(kBackends + "/no_poll"));
    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::atomic<int> unexpected{0};
    std::thread poller([&] {
      std::vector<char> buffer(1 << 10);
      int length = 0;
      while (!done.load()) {
        const int status = caller.do_getAsyncExecuteResult_CharStr(buffer.data(), 1 << 10, length);
        const BackendFault& fault = ModuleCaller_Backend::lastFault();
        // A close between the poll's check and its lookup gives 951 with no
        // library: the record of a step that found none open, kNone here.
        const bool missing = fault.kind == BackendFaultKind::kNoExport &&
                             fault.detail == "getAsyncExecuteResult_CharStr";
        const bool closed = fault.kind == BackendFaultKind::kNone;
        if (status == 951 ? !(missing || closed) : status != 950 || !closed) ++unexpected;
        ++polls;
      }
    });
    constexpr int kOpens = 200;
    for (int i = 0; i < kOpens; ++i) {
      ASSERT_EQ(caller.loadDll(), 0);
      // The second poll to end after this point began after the open.
      const int before = polls.load();
      EXPECT_TRUE(WaitFor([&] { return polls.load() > before + 1; }));
      caller.unloadDll();
    }
    done = true;
    poller.join();
    EXPECT_EQ(unexpected.load(), 0);

    int opens = 0;
    int lookups = 0;
    int refusals = 0;
    int closedLookups = 0;
    int lookupsInThisOpen = 0;
    for (const std::string& line : LogMessages(OwnLogFile())) {
      if (line.rfind("try load dll :", 0) == 0) {
        ++opens;
        lookupsInThisOpen = 0;
      } else if (line.rfind("Dlsym Error: ", 0) == 0) {
        ++lookups;
        EXPECT_EQ(++lookupsInThisOpen, 1) << "open " << opens;
      } else if (line == "Dll empty") {
        ++closedLookups;
      } else if (line == "can't find function getAsyncExecuteResult_CharStr") {
        ++refusals;
      }
    }
    EXPECT_EQ(opens, kOpens);
    // Every open was met by a poll, which looked the name up once.
    EXPECT_EQ(lookups, kOpens);
    // Each line of a lookup is followed by the caller's own.
    EXPECT_EQ(refusals, lookups + closedLookups);
  });
}

// Runs closures one at a time on a thread of its own, as the listener's
// polls run on a pool thread beside the JavaScript thread.
class OtherThread {
 public:
  OtherThread() : m_thread([this] { loop(); }) {}
  ~OtherThread() {
    run(nullptr);
    m_thread.join();
  }
  OtherThread(const OtherThread&) = delete;
  OtherThread& operator=(const OtherThread&) = delete;

  // Runs the closure there and waits for it; null ends the thread.
  void run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_job = std::move(job);
    m_pending = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_pending; });
  }

 private:
  void loop() {
    for (;;) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_changed.wait(lock, [this] { return m_pending; });
      const std::function<void()> job = std::move(m_job);
      if (job) job();
      m_pending = false;
      m_changed.notify_all();
      if (!job) return;
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::function<void()> m_job;
  bool m_pending = false;
  std::thread m_thread;
};

TEST(FaultRecord, EachThreadHasItsOwn) {
  const TempDir dir;
  RunInChild([&] {
    BeginChild(dir / "trace");
    ModuleCaller_Backend& caller = ModuleCaller_Backend::getInstance();
    OtherThread poller;
    std::vector<char> buffer(1 << 20);
    int length = 0;
    const auto poll = [&](int status, const std::string& fault) {
      poller.run([&] {
        ModuleCaller_Backend::clearFault();
        EXPECT_EQ(caller.do_getAsyncExecuteResult_CharStr(buffer.data(), 1 << 20, length), status);
        EXPECT_EQ(Describe(ModuleCaller_Backend::lastFault()), fault);
      });
    };
    const auto polled = [&](const std::string& fault) {
      poller.run([&] { EXPECT_EQ(Describe(ModuleCaller_Backend::lastFault()), fault); });
    };

    const std::string missing = dir / "missing/libsarnwick.so";
    caller.setBackendFolderPath(CUtf8String(dir / "missing"));
    EXPECT_EQ(caller.loadDll(), 952);
    const std::string loadFault =
        Describe(kLoadFault, missing,
                 missing + ": cannot open shared object file: No such file or directory", 0);
    EXPECT_EQ(Describe(ModuleCaller_Backend::lastFault()), loadFault);
    // The poller never loaded: its 950 has no reason of this thread's load.
    poll(950, Describe(kNone, "", "", 0));

    const std::string noPoll = kBackends + "/no_poll/libsarnwick.so";
    caller.setBackendFolderPath(CUtf8String(kBackends + "/no_poll"));
    EXPECT_EQ(caller.loadDll(), 0);
    // The load cleared nothing: that is for the caller to do.
    EXPECT_EQ(Describe(ModuleCaller_Backend::lastFault()), loadFault);
    const std::string exportFault = Describe(kNoExport, noPoll, "getAsyncExecuteResult_CharStr", 0);
    poll(951, exportFault);
    EXPECT_EQ(Describe(ModuleCaller_Backend::lastFault()), loadFault);
    ModuleCaller_Backend::clearFault();
    EXPECT_EQ(Describe(ModuleCaller_Backend::lastFault()), Describe(kNone, "", "", 0));
    polled(exportFault);

    // A thread that never met a fault reads an empty record.
    std::thread([] {
      EXPECT_EQ(Describe(ModuleCaller_Backend::lastFault()), Describe(kNone, "", "", 0));
    }).join();
  });
}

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

    // A new path leaves the open library open; the close names the library
    // that is open.
    caller.setDllPath(CUtf8String("/elsewhere/libsarnwick.so"));
    EXPECT_EQ(caller.loadDll(), 0);
    EXPECT_NE(caller.getFuncPointer("setDllDirectory"), nullptr);
    record.expect({}, {});
    EXPECT_EQ(caller.unloadDll(), 0);
    // Closed, not unmapped: the library's destructor waits for the exit.
    record.expect(names.expand(Lines{"free {P}"}), {});
    EXPECT_EQ(caller.unloadDll(), 0);
    record.expect({}, {});
  });
}

// Lets a test hold the caller's lock, and load while it holds it.
class LockableCaller : public CHelper::CommonDllSoCaller {
 public:
  std::mutex& lock() { return m_mutex; }
  int loadHoldingLock() { return loadLocked(); }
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
    EXPECT_EQ(caller.loadHoldingLock(), 0);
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

// Loads the unloadable fake and has its next poll held for holdMs; with
// pollFirst, after one poll that finds nothing.
ModuleCaller_Backend& LoadWithHeldPoll(const std::string& trace, bool& ready,
                                       const char* holdMs = "500", bool pollFirst = false) {
  BeginChild(trace);
  ModuleCaller_Backend& caller = ModuleCaller_Backend::getInstance();
  caller.setBackendFolderPath(CUtf8String(kBackends + "/unloadable"));
  ready = caller.loadDll() == 0;
  if (ready && pollFirst) {
    char buffer[64];
    int length = 0;
    ready = caller.do_getAsyncExecuteResult_CharStr(buffer, sizeof buffer, length) == 1;
  }
  ready = ready && caller.do_callAsyncFunction_CharStr("poll_hold", holdMs, "cb") == 0;
  return caller;
}

// The held poll is the first of its export (a lookup under the caller's
// lock), or one after a poll before (the lookup is cached and the pin takes
// no lock).
class UnloadGuardAfterPolls : public ::testing::TestWithParam<bool> {};

TEST_P(UnloadGuardAfterPolls, UnloadReturnsOnlyAfterTheRunningExportReturned) {
  const TempDir dir;
  const std::string trace = dir / "trace";
  const bool polledBefore = GetParam();
  RunInChild([&] {
    bool ready = false;
    ModuleCaller_Backend& caller = LoadWithHeldPoll(trace, ready, "500", polledBefore);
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

INSTANTIATE_TEST_SUITE_P(FirstOrCached, UnloadGuardAfterPolls, ::testing::Bool());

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
