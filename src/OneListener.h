// One listener per process across copies of the add-on: two installed
// versions load two Korvane.node files, each with statics of its own, and
// both would poll the one backend, splitting its results.
#pragma once

#include <nan.h>

namespace OneListener {

// JavaScript thread, at a start, just before its listener is queued: takes
// the process's token. False when another copy holds it: then the start is
// logged as refused and nothing is started; its return value is the report
// of it for listen() (withReport), and nothing for the raw function.
bool claim(const Nan::FunctionCallbackInfo<v8::Value>& info, bool withReport);

// The listener's pool thread, as its run ends: lets the token go.
void release();

}  // namespace OneListener
