#include "ForkCheck.h"

#include <unistd.h>

namespace {

// Set as the module is loaded; a fork copies it unchanged.
const pid_t g_nLoadPid = getpid();

}  // namespace

bool inForkedChild() noexcept { return getpid() != g_nLoadPid; }
