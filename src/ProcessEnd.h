// The process's end while Korvane holds the backend: Node's own end of the
// environment, a C-level exit() from any thread, and the teardown of a
// Worker's environment.
#pragma once

namespace ProcessEnd {

// JavaScript thread, at each start: hooks every way the process can end,
// once. The backend caller is made first, so that its destruction among
// the exit handlers comes after ours.
void watch();

// JavaScript thread: true once the process has begun to end; its loop
// turns no more, so a listener would never deliver and would hold the exit
// up.
bool underWay();

}  // namespace ProcessEnd
