// One listener per process across copies of the add-on: two installed
// versions load two Korvane.node files, each with statics of its own, and
// both would poll the one backend, splitting its results.
#pragma once

#include <string>

namespace OneListener {

enum class Claim {
  kOurs,       // this copy holds the process's token, or the guard cannot be had
  kOtherCopy,  // another copy in this very process holds it: nothing may start
};

// JavaScript thread, at a start, before it touches the backend.
Claim claim();

// The listener's pool thread, as its run ends: lets the token go.
void release();

// This copy's own file, for the refusal's words.
std::string thisCopy();

}  // namespace OneListener
