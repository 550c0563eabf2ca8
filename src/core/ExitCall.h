// A C-level exit() while a listener may poll and the backend may be open:
// the steps each binding's exit handler takes, on whatever thread called
// exit(). The host-specific part (letting the host's own threads finish
// before the static destructors run) is the binding's.
#pragma once

#include <functional>

#include "ListenerLife.h"

namespace ExitCall {

// Marks the exit, stops the live listener and waits for it, then
// `settleHost`, then bounds the wait for a stop's round inside its engine
// stop. An exit() on the listener's own thread (inside a poll) or inside a
// round's engine stop cannot be waited for there: the library is closed
// and the process ends at once with _exit and `status`. A `status` below 0
// is a quick_exit()'s, whose code is not told: the library is closed there
// and the exit goes on.
void run(ListenerLife& life, int status, const std::function<void()>& settleHost);

// Ends the process now, after the close the exit handlers would have done.
[[noreturn]] void closeAndEndNow(int status);

}  // namespace ExitCall
