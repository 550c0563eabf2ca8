// The result listener under Node-API: the core's poll loop on a thread of
// its own (core/ListenerThreads.h), and each result's way into JavaScript.
#pragma once

#include <node_api.h>

#include <cstdint>

// JavaScript thread: the listener's callbacks, each a function or null
// (never called); with tellFaults, faults are queued for onFault.
struct ListenerCallbacks {
  napi_value onResult = nullptr;
  napi_value onComplete = nullptr;
  napi_value onFault = nullptr;
  bool tellFaults = false;
};

// JavaScript thread: starts a listener that polls every intervalMs after a
// poll without a result, as the NAN binding's does (binding/ResultListener.h).
// False, with nothing started, when the host cannot wake this thread.
bool startNapiListener(napi_env env, int32_t intervalMs, const ListenerCallbacks& callbacks);
