// A Signal (core/HostPort.h) over a uv_async_t on one JavaScript thread's
// loop. libuv alone: the NAN and the Node-API binding both use it.
#pragma once

#include <uv.h>

#include <functional>
#include <memory>

#include "core/HostPort.h"

// On the calling thread's `loop`; null when libuv refuses. Counted as ours
// on the loop (ListenerLife) until libuv has closed its handle, so that an
// environment teardown waits for it.
std::unique_ptr<Signal> newUvSignal(uv_loop_t* loop, std::function<void()> onSignal);
