// The host's background task threads at a C-level exit(): lets them finish
// the tasks they hold before the host's static destructors run.
#pragma once

#include <nan.h>

// JavaScript thread, at the first start: remembers the host's platform when
// this is the main thread's environment. A Worker's environment is left out:
// the main thread's own exits are not seen from there.
void rememberHostPlatform(v8::Isolate* isolate);

// JavaScript thread of that environment: the host has begun to end it
// itself, and its platform goes before exit() is called.
void hostIsEnding();

// Exit handlers, any thread. When the platform is known to be up (the exit
// is not the host's own), waits at most a second until every worker thread
// of it is idle at once, so that every task queued before has finished.
// True when that was seen.
bool settleHostTasks();
