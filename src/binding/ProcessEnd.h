// The process's end while Korvane holds the backend (ProcessEnd.cc tells
// each way it can end).
#pragma once

namespace ProcessEnd {

// JavaScript thread, at each start: hooks every way the process can end,
// once, and again after the host's exit hooks ran without ending it. The
// backend caller is made first, so that its close among the exit handlers
// comes after ours.
void watch();

// JavaScript thread: true once the process has begun to end; its loop
// turns no more, so a listener would never deliver and would hold the exit
// up.
bool underWay();

// JavaScript thread, whenever JavaScript runs code of ours (an exported
// function, a delivery): if the host's exit hooks ran and the process went
// on, nothing is exiting after all; the next start sets the hooks again.
void jsRunsAgain();

}  // namespace ProcessEnd
