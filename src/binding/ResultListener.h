// The result listener's host side: the worker on the host's pool whose
// Execute runs the core's poll loop (core/PollLoop.h), and each result's way
// into JavaScript.
#pragma once

#include <nan.h>

#include <cstdint>
#include <memory>

// JavaScript thread: queues a listener that polls every intervalMs after a
// poll without a result. An empty callback is never called. With onFault, a
// poll that fails for a reason of the add-on's (no library after a load
// failed, the poll export missing, an exception in it) is reported to it
// once per cause, in order with the results, and so are a long wait for room
// while promises hold results (KORVANE_HELD_BACK) and an end by the host's
// exit hooks after which the process went on (ERR_KORVANE_EXIT_HOOKS).
// False, with nothing started, when the host cannot wake this thread.
bool startListener(int32_t intervalMs, std::unique_ptr<Nan::Callback> onResult,
                   std::unique_ptr<Nan::Callback> onComplete,
                   std::unique_ptr<Nan::Callback> onFault);
