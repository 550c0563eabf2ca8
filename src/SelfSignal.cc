// A signal to this very process. The host's process.kill() calls
// process._kill(), whose native side runs the environment's exit hooks
// whenever the signal goes to this process and JavaScript does not handle
// it, sends the signal, and forgets the hooks: re-adding one inside the
// hook is lost, as the host clears its list after running it. So the host's
// _kill is called through a function of ours, which adds the hook again
// right after it returns. Everything here runs on the JavaScript thread of
// the watched environment.
#include "SelfSignal.h"

#include <vector>

#include "GUILog.h"

namespace SelfSignal {
namespace {

node::Environment* g_pEnv = nullptr;
void (*g_pHook)(void*) = nullptr;
// Inside the host's _kill, and whether the hook ran there.
int g_nInKill = 0;
bool g_bHookRan = false;
// Never destroyed: a Worker's isolate is gone before the static destructors
// run.
Nan::Global<v8::Function>* g_pHostKill = nullptr;

void killThroughKorvane(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  std::vector<v8::Local<v8::Value>> argv;
  for (int i = 0; i < info.Length(); ++i) argv.push_back(info[i]);
  ++g_nInKill;
  const Nan::MaybeLocal<v8::Value> result =
      Nan::Call(Nan::New(*g_pHostKill), info.This(), static_cast<int>(argv.size()), argv.data());
  --g_nInKill;
  if (g_nInKill == 0 && g_bHookRan) {
    g_bHookRan = false;
    node::AtExit(g_pEnv, g_pHook, nullptr);
    try {
      logAddon("a signal to this process ran the exit hooks: set again, the listener goes on");
    } catch (...) {
      // Nothing crosses into JavaScript.
    }
  }
  // A throw of the host's _kill stays pending for its caller.
  v8::Local<v8::Value> value;
  if (result.ToLocal(&value)) info.GetReturnValue().Set(value);
}

}  // namespace

void watch(node::Environment* env, void (*hook)(void*)) {
  if (g_pHostKill != nullptr || env == nullptr) return;
  Nan::HandleScope scope;
  Nan::TryCatch tryCatch;
  v8::Local<v8::Value> process;
  v8::Local<v8::Value> hostKill;
  v8::Local<v8::Function> wrapper;
  if (!Nan::Get(Nan::GetCurrentContext()->Global(), Nan::New("process").ToLocalChecked())
           .ToLocal(&process) ||
      !process->IsObject() ||
      !Nan::Get(process.As<v8::Object>(), Nan::New("_kill").ToLocalChecked()).ToLocal(&hostKill) ||
      !hostKill->IsFunction() ||
      !Nan::GetFunction(Nan::New<v8::FunctionTemplate>(killThroughKorvane)).ToLocal(&wrapper)) {
    logAddon("cannot watch signals to this process: one ends the listener");
    return;
  }
  wrapper->SetName(hostKill.As<v8::Function>()->GetName().As<v8::String>());
  g_pEnv = env;
  g_pHook = hook;
  g_pHostKill = new Nan::Global<v8::Function>(hostKill.As<v8::Function>());
  if (!Nan::Set(process.As<v8::Object>(), Nan::New("_kill").ToLocalChecked(), wrapper)
           .FromMaybe(false)) {
    logAddon("cannot watch signals to this process: one ends the listener");
  }
}

bool ranByKill() {
  if (g_nInKill == 0) return false;
  g_bHookRan = true;
  return true;
}

}  // namespace SelfSignal
