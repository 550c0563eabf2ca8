// Whether this process is a child forked from the one that loaded the
// add-on. Such a child holds none of that process's threads (the listener,
// the stop rounds, the host's platform) and may find their locks held, so
// the exit handlers it inherits must do nothing of that process's.
#pragma once

bool inForkedChild() noexcept;
