// The result listener: a worker on the host's pool that polls the backend
// for results and hands each to JavaScript, holding at most 1,024 results or
// 32 MiB that JavaScript has not taken yet.
#pragma once

#include <nan.h>

#include <cstdint>

// JavaScript thread: queues a listener that polls every intervalMs after a
// poll without a result. Takes the callbacks; an empty one is never called.
void startListener(int32_t intervalMs, Nan::Callback* onResult, Nan::Callback* onComplete);
