// The Node-API binding's way back to its JavaScript thread, and the
// process's ListenerLife over it. The binding serves one environment: the
// first that loads it.
#pragma once

#include <node_api.h>

#include "core/HostPort.h"

namespace NapiHost {

// The environment of the module's first load; false for any other, even
// on the same thread (a load after its module cache was cleared): handles
// of one are not the other's.
bool adopt(napi_env env);
napi_env env();
HostPort& port();

}  // namespace NapiHost
