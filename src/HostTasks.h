// The host's background task threads at a C-level exit(): lets them finish
// the tasks they hold before the host's static destructors run.
#pragma once

#include <nan.h>

// JavaScript thread, at the first start: remembers the host's platform, one
// per process, from the main thread's environment or a Worker's.
void rememberHostPlatform(v8::Isolate* isolate);

// JavaScript thread of that environment: the host has begun to end it
// itself. For the main thread's, its platform goes before exit() is called;
// a Worker's is ended, before that, by every end of the main thread that is
// the host's own. A Worker that ends by itself ends the wait as well: a
// later exit() is then as without the add-on.
void hostIsEnding();

// Exit handlers, any thread. When the platform is known to be up (the exit
// is not the host's own), waits at most a second until every worker thread
// of it is idle at once, so that every task queued before has finished.
// True when that was seen.
bool settleHostTasks();
