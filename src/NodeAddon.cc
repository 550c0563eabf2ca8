// Module entry: registered with the host by a load-time constructor.
#include "NodeAddon.h"

#include "async.h"
#include "binding/Reports.h"
#include "core/Figures.h"
#include "support/KeepMapped.h"

namespace {

void setFunction(v8::Local<v8::Object> exports, const char* name, Nan::FunctionCallback function) {
  v8::Local<v8::Function> object;
  if (!Nan::GetFunction(Nan::New<v8::FunctionTemplate>(function)).ToLocal(&object)) return;
  (void)Nan::Set(exports, Nan::New(name).ToLocalChecked(), object);
}

void setNumber(v8::Local<v8::Object> object, const char* name, double value) {
  (void)Nan::Set(object, Nan::New(name).ToLocalChecked(), Nan::New(value));
}

// The figures lib/listener.js works with, from their one home.
void setFigures(v8::Local<v8::Object> exports) {
  v8::Local<v8::Object> figures = Nan::New<v8::Object>();
  setNumber(figures, "turnMs", static_cast<double>(kTurnBudget.count()));
  setNumber(figures, "turnResults", kTurnMaxResults);
  setNumber(figures, "maxIntervalMs", kMaxIntervalMs);
  setNumber(figures, "resultCapacity", kResultCapacity);
  (void)Nan::Set(exports, Nan::New("Figures").ToLocalChecked(), figures);
}

}  // namespace

void InitAll(v8::Local<v8::Object> exports) {
  keepMapped(reinterpret_cast<const void*>(&InitAll));
  setFunction(exports, "StartListenToResult", StartListenToResult);
  setFunction(exports, "CallAsyncFunction", CallAsyncFunction);
  setFunction(exports, "StopListenToResult", StopListenToResult);
  // For the listen() and call() surface: the same, with what they came to.
  setFunction(exports, "CallAsyncFunctionWithStatus", CallAsyncFunctionWithStatus);
  setFunction(exports, "StartListenToResultWithFaults", StartListenToResultWithFaults);
  // For the surface's one warning about a log that cannot be written.
  setFunction(exports, "TakeLogFailure", TakeLogFailure);
  // For the surface's own lines in the log, and the file it names.
  setFunction(exports, "WriteLogLine", WriteLogLine);
  setFunction(exports, "LogFile", LogFile);
  setFigures(exports);
}

// The record carries the ABI version of the headers built against, and
// _register_Korvane hands it to node_module_register at load time.
NODE_MODULE(Korvane, InitAll)
