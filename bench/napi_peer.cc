// The Node-API peer: the add-on's job as a skilled engineer would write it
// today with Node-API alone. A poll thread of its own polls the backend and
// hands each result to JavaScript through a napi_threadsafe_function, in one
// of two forms: one thread-safe call per result, or a batched doorbell (one
// call wakes the JavaScript thread, which takes every result queued by then).
// It writes the add-on's log lines, byte for byte, one open-append-close per
// line, and holds the add-on's bound (1,024 results or 32 MiB not taken).
//
//   start(intervalMs, folder, onResult, onComplete, batched) -> folder
//   call(name, param, callback)
//   stop()
#include <dlfcn.h>
#include <fcntl.h>
#include <node_api.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kCapacity = 1048576;
constexpr int kLineMessageMax = 1022;
constexpr int64_t kMaxResults = 1024;
constexpr int64_t kMaxBytes = 32 * 1048576;
// A turn of the batched form yields after this long or this many results,
// as the add-on's does.
constexpr auto kTurnBudget = std::chrono::milliseconds(3);
constexpr int kTurnMaxResults = 1000;

// --- the log: "[Addon]<ctime text>\t<message>\r\n", one write per line on a
// file opened with O_APPEND, so that a line lands whole.

std::string g_logPath;
std::once_flag g_logOnce;

void setUpLog() {
  char exe[1024];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return;
  std::string folder(exe, static_cast<size_t>(length));
  folder = folder.substr(0, folder.rfind('/')) + "/logs";
  mkdir(folder.c_str(), 0755);
  g_logPath = folder + "/addon.log";
  unlink(g_logPath.c_str());
}

void logLine(const char* format, ...) {
  std::call_once(g_logOnce, setUpLog);
  char message[1024];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(message, kLineMessageMax + 1, format, args);
  va_end(args);
  if (length < 0) return;
  length = std::min(length, kLineMessageMax);
  const time_t now = time(nullptr);
  struct tm local;
  char timeText[64];
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, timeText) == nullptr) return;
  size_t timeLength = std::strlen(timeText);
  while (timeLength > 0 && std::strchr(" \n\r\t", timeText[timeLength - 1]) != nullptr)
    --timeLength;
  char line[1200];
  size_t at = 0;
  std::memcpy(line, "[Addon]", 7);
  at += 7;
  std::memcpy(line + at, timeText, timeLength);
  at += timeLength;
  line[at++] = '\t';
  std::memcpy(line + at, message, static_cast<size_t>(length));
  at += static_cast<size_t>(length);
  line[at++] = '\r';
  line[at++] = '\n';
  const int fd = open(g_logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)write(fd, line, at);
  close(fd);
}

// --- the backend

using CallFn = int (*)(const char*, const char*, const char*);
using PollFn = int (*)(char*, int, int*);
using RegisterFn = int (*)(const char*);
using PlainFn = int (*)();

struct Result {
  std::unique_ptr<char[]> text;
  size_t size = 0;
  bool complete = false;  // the last item: the completion callback
};

class Peer {
 public:
  napi_value start(napi_env env, int32_t intervalMs, const std::string& folder, napi_value onResult,
                   napi_value onComplete, bool batched);
  void call(const std::string& name, const std::string& param, const std::string& callback);
  void stop(napi_env env);

 private:
  bool load();
  void pollLoop();
  void queueResult(const char* buffer, int length);
  void taken(size_t size);
  static void callJs(napi_env env, napi_value js, void* context, void* data);
  void deliverOne(napi_env env, napi_value onResult, Result& result);
  void ringDoorbell();
  void deliverBatch(napi_env env, napi_value onResult);
  void completeIn(napi_env env);

  std::string m_folder;
  std::string m_library;
  void* m_handle = nullptr;
  std::atomic<PollFn> m_poll{nullptr};
  CallFn m_call = nullptr;
  PlainFn m_stop = nullptr;
  int32_t m_intervalMs = 10;
  bool m_batched = false;

  napi_threadsafe_function m_tsfn = nullptr;
  napi_ref m_onComplete = nullptr;
  std::thread m_thread;

  // The poll thread's pause and the bound's wait; a stop cuts both short.
  std::mutex m_waitMutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
  bool m_waitingForRoom = false;
  std::atomic<int64_t> m_results{0};
  std::atomic<int64_t> m_bytes{0};

  // The batched form: results queued for the doorbell, and whether it is
  // rung and not yet answered.
  std::mutex m_queueMutex;
  std::deque<Result> m_queue;
  std::deque<Result> m_batch;  // JavaScript thread only
  std::atomic<bool> m_rung{false};
};

Peer g_peer;

bool Peer::load() {
  if (m_handle != nullptr) return true;
  logLine("try load dll :%s", m_library.c_str());
  void* handle = dlopen(m_library.c_str(), RTLD_NOW | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* error = dlerror();
    logLine("Load failed %s", error != nullptr ? error : "");
    return false;
  }
  logLine("Load DLL successful ");
  m_handle = handle;
  m_call = reinterpret_cast<CallFn>(dlsym(handle, "callAsyncFunction_CharStr"));
  m_stop = reinterpret_cast<PlainFn>(dlsym(handle, "stopAsyncEngine_CharStr"));
  auto setDirectory = reinterpret_cast<RegisterFn>(dlsym(handle, "setDllDirectory"));
  auto startSaving = reinterpret_cast<PlainFn>(dlsym(handle, "startSavingExecuteResult_CharStr"));
  logLine("notify folder path: %s", m_folder.c_str());
  if (setDirectory != nullptr) setDirectory(m_folder.c_str());
  logLine("start");
  if (startSaving != nullptr) startSaving();
  m_poll.store(reinterpret_cast<PollFn>(dlsym(handle, "getAsyncExecuteResult_CharStr")));
  return true;
}

napi_value Peer::start(napi_env env, int32_t intervalMs, const std::string& folder,
                       napi_value onResult, napi_value onComplete, bool batched) {
  logLine("begin listen to dll at interval of %d ms", intervalMs);
  m_folder = folder;
  const size_t at = m_folder.find("app.asar");
  if (at != std::string::npos) m_folder.replace(at, 8, "app.asar.unpacked");
  m_library = m_folder + "/libsarnwick.so";
  logLine("dir path: %s", m_folder.c_str());
  m_intervalMs = std::max(intervalMs, 1);
  m_batched = batched;
  m_stopping = false;
  napi_create_reference(env, onComplete, 1, &m_onComplete);
  napi_value name;
  napi_create_string_utf8(env, "korvane-napi-peer", NAPI_AUTO_LENGTH, &name);
  // No queue limit: the bound keeps the queue short.
  napi_create_threadsafe_function(env, onResult, nullptr, name, 0, 1, nullptr, nullptr, this,
                                  callJs, &m_tsfn);
  m_thread = std::thread([this] { pollLoop(); });
  napi_value result;
  napi_create_string_utf8(env, m_folder.c_str(), m_folder.size(), &result);
  return result;
}

void Peer::call(const std::string& name, const std::string& param, const std::string& callback) {
  if (!load()) return;
  logLine("begin call func %s paramLen(%lu), callback(%s)", name.c_str(),
          static_cast<unsigned long>(std::strlen(param.c_str())), callback.c_str());
  if (m_call != nullptr) m_call(name.c_str(), param.c_str(), callback.c_str());
  logLine("end call func %s", name.c_str());
}

// Poll thread.
void Peer::pollLoop() {
  std::unique_ptr<char[]> buffer(new char[kCapacity]());
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_waitMutex);
      if (m_stopping) return;
      if (m_results.load() >= kMaxResults || m_bytes.load() > kMaxBytes - kCapacity) {
        m_waitingForRoom = true;
        m_wake.wait(lock, [this] {
          return m_stopping ||
                 (m_results.load() <= kMaxResults / 2 && m_bytes.load() <= kMaxBytes / 2);
        });
        m_waitingForRoom = false;
        continue;
      }
    }
    const PollFn poll = m_poll.load();
    int length = 0;
    const int status = poll != nullptr ? poll(buffer.get(), kCapacity, &length) : -1;
    if (status != 0) {
      std::unique_lock<std::mutex> lock(m_waitMutex);
      m_wake.wait_for(lock, std::chrono::milliseconds(m_intervalMs), [this] { return m_stopping; });
      continue;
    }
    logLine("get Result from dll(%d): %.*s", length, kLineMessageMax, buffer.get());
    queueResult(buffer.get(), length);
    logLine("sent Result to js");
    // A later result without its NUL never reads as this one's tail.
    const size_t used = std::min<size_t>(std::max(length, 0) + 1, kCapacity);
    std::memset(buffer.get(), 0, used);
  }
}

// Poll thread.
void Peer::queueResult(const char* buffer, int length) {
  size_t size =
      length > 0 && length <= kCapacity ? static_cast<size_t>(length) : strnlen(buffer, kCapacity);
  if (size > 0 && buffer[size - 1] == '\0') --size;
  Result result;
  result.text.reset(new char[size > 0 ? size : 1]);
  std::memcpy(result.text.get(), buffer, size);
  result.size = size;
  m_bytes.fetch_add(static_cast<int64_t>(size));
  m_results.fetch_add(1);
  if (!m_batched) {
    napi_call_threadsafe_function(m_tsfn, new Result(std::move(result)), napi_tsfn_nonblocking);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.push_back(std::move(result));
  }
  ringDoorbell();
}

// Any thread: one wake-up for all that is queued until it is answered.
void Peer::ringDoorbell() {
  if (!m_rung.exchange(true)) {
    napi_call_threadsafe_function(m_tsfn, nullptr, napi_tsfn_nonblocking);
  }
}

// JavaScript thread.
void Peer::taken(size_t size) {
  m_bytes.fetch_sub(static_cast<int64_t>(size));
  m_results.fetch_sub(1);
  if (m_results.load() <= kMaxResults / 2 && m_bytes.load() <= kMaxBytes / 2) {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (m_waitingForRoom) m_wake.notify_all();
  }
}

// JavaScript thread.
void Peer::callJs(napi_env env, napi_value onResult, void* context, void* data) {
  auto* self = static_cast<Peer*>(context);
  if (env == nullptr) {
    delete static_cast<Result*>(data);
    return;
  }
  if (data == nullptr) {
    self->deliverBatch(env, onResult);
    return;
  }
  std::unique_ptr<Result> result(static_cast<Result*>(data));
  if (result->complete) {
    self->completeIn(env);
    return;
  }
  self->deliverOne(env, onResult, *result);
}

// JavaScript thread.
void Peer::deliverOne(napi_env env, napi_value onResult, Result& result) {
  napi_value text;
  if (napi_create_string_utf8(env, result.text.get(), result.size, &text) == napi_ok) {
    napi_value undefined;
    napi_get_undefined(env, &undefined);
    napi_call_function(env, undefined, onResult, 1, &text, nullptr);
  }
  taken(result.size);
}

// JavaScript thread: one turn of the doorbell's delivery.
void Peer::deliverBatch(napi_env env, napi_value onResult) {
  // Answered before the queue is read: a result queued after the read
  // rings again.
  m_rung.store(false);
  const auto until = std::chrono::steady_clock::now() + kTurnBudget;
  for (int count = 0;; ++count) {
    if (m_batch.empty()) {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_batch.swap(m_queue);
    }
    if (m_batch.empty()) return;
    if (count == kTurnMaxResults || std::chrono::steady_clock::now() >= until) {
      ringDoorbell();
      return;
    }
    Result result = std::move(m_batch.front());
    m_batch.pop_front();
    if (result.complete) {
      completeIn(env);
      return;
    }
    napi_handle_scope scope;
    napi_open_handle_scope(env, &scope);
    deliverOne(env, onResult, result);
    napi_close_handle_scope(env, scope);
  }
}

// JavaScript thread: after every result, the completion.
void Peer::completeIn(napi_env env) {
  napi_value onComplete;
  napi_value undefined;
  napi_get_undefined(env, &undefined);
  if (m_onComplete != nullptr &&
      napi_get_reference_value(env, m_onComplete, &onComplete) == napi_ok) {
    napi_delete_reference(env, m_onComplete);
    m_onComplete = nullptr;
    napi_call_function(env, undefined, onComplete, 0, nullptr, nullptr);
  }
  napi_release_threadsafe_function(m_tsfn, napi_tsfn_release);
  m_tsfn = nullptr;
}

// JavaScript thread: ends the poll thread, stops the engine, closes the
// library; the completion follows the results still queued.
void Peer::stop(napi_env env) {
  if (m_tsfn == nullptr) return;
  logLine("start");
  {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  if (m_handle != nullptr) {
    if (m_stop != nullptr) m_stop();
    logLine("free %s", m_library.c_str());
    dlclose(m_handle);
    m_handle = nullptr;
    m_poll.store(nullptr);
  }
  logLine("addon stopped listen ");
  Result last;
  last.complete = true;
  if (!m_batched) {
    napi_call_threadsafe_function(m_tsfn, new Result(std::move(last)), napi_tsfn_nonblocking);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.push_back(std::move(last));
  }
  ringDoorbell();
}

std::string stringArg(napi_env env, napi_value value) {
  napi_value text;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) return std::string();
  size_t length = 0;
  napi_get_value_string_utf8(env, text, nullptr, 0, &length);
  std::string out(length, '\0');
  napi_get_value_string_utf8(env, text, &out[0], length + 1, &length);
  return out;
}

napi_value Start(napi_env env, napi_callback_info info) {
  size_t argc = 5;
  napi_value argv[5];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  int32_t intervalMs = 10;
  napi_get_value_int32(env, argv[0], &intervalMs);
  bool batched = false;
  napi_get_value_bool(env, argv[4], &batched);
  return g_peer.start(env, intervalMs, stringArg(env, argv[1]), argv[2], argv[3], batched);
}

napi_value Call(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  g_peer.call(stringArg(env, argv[0]), stringArg(env, argv[1]), stringArg(env, argv[2]));
  return nullptr;
}

napi_value Stop(napi_env env, napi_callback_info info) {
  g_peer.stop(env);
  return nullptr;
}

}  // namespace

NAPI_MODULE_INIT() {
  const napi_property_descriptor functions[] = {
      {"start", nullptr, Start, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"call", nullptr, Call, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"stop", nullptr, Stop, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, 3, functions);
  return exports;
}
