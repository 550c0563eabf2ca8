// The result listener: a worker on the host's pool that polls the backend
// for results and hands each to JavaScript, within the bound of ResultBound.h
// on what JavaScript has not done with yet.
#pragma once

#include <nan.h>

#include <cstdint>

// JavaScript thread: queues a listener that polls every intervalMs after a
// poll without a result. Takes the callbacks; an empty one is never called.
// With onFault, a poll that fails for a reason of the add-on's (no library
// after a load failed, the poll export missing, an exception in it) is
// reported to it once per cause, in order with the results, and so is a
// long wait for room while promises hold results (KORVANE_HELD_BACK).
void startListener(int32_t intervalMs, Nan::Callback* onResult, Nan::Callback* onComplete,
                   Nan::Callback* onFault = nullptr);
