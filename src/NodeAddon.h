// Module entry: the module record and InitAll.
#pragma once

#include <nan.h>

// Installs StartListenToResult, CallAsyncFunction and StopListenToResult,
// in this order, then the two forms of them that the listen() surface uses
// (CallAsyncFunctionWithStatus, StartListenToResultWithFaults) and the
// log's state for its one warning (TakeLogFailure), on the module's
// exports; then the listener's figures (Figures). Nothing else happens at load.
void InitAll(v8::Local<v8::Object> exports);
