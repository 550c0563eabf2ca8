// Module entry: the module record and InitAll.
#pragma once

#include <nan.h>

// Installs StartListenToResult, CallAsyncFunction and StopListenToResult,
// in this order, on the module's exports. Nothing else happens at load.
void InitAll(v8::Local<v8::Object> exports);
