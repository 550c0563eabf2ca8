// The process's end for the Node-API binding (NapiProcessEnd.cc tells each
// way it can end).
#pragma once

#include <node_api.h>

namespace NapiProcessEnd {

// JavaScript thread, at each start: hooks the process's end, once. The
// backend caller is made first, so that its close among the exit handlers
// comes after ours.
void watch(napi_env env);

// JavaScript thread: true once the process has begun to end.
bool underWay(napi_env env);

}  // namespace NapiProcessEnd
