// The Node-API binding's way back to its JavaScript thread, and the
// process's ListenerLife over it. The binding serves one environment: the
// first that loads it.
#pragma once

#include <node_api.h>

#include "core/HostPort.h"

namespace NapiHost {

// The environment at the module's first load; false for any later one
// but that same environment's.
bool adopt(napi_env env);
napi_env env();
HostPort& port();

}  // namespace NapiHost
