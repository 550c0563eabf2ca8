// The core's way back to a JavaScript thread: signals over libuv's async
// handles on that thread's loop.
#pragma once

#include "core/HostPort.h"

// The host port of every environment: a signal is made on, and runs on, the
// loop of the JavaScript thread that asks for it.
HostPort& hostLoop();
