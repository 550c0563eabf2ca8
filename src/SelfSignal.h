// A signal the process sends to itself with process.kill(): the host runs
// its exit hooks before it signals (it expects the signal to end the
// process) and then drops them, while most signals let the process go on
// (SIGWINCH, SIGCHLD, SIGCONT, SIGURG, SIGPIPE, SIGUSR1 without a handler).
#pragma once

#include <nan.h>

namespace SelfSignal {

// JavaScript thread of the environment whose exit hook is `hook`, at its
// first start: routes the host's process._kill through Korvane, once, so
// that the hook is set again as soon as the host's kill returns.
void watch(node::Environment* env, void (*hook)(void*));

// The exit hook, on that thread: true when the host runs it inside
// process.kill(). The hook is then to do nothing; it is set again once the
// kill returns, before any more JavaScript runs.
bool ranByKill();

}  // namespace SelfSignal
