// Whether this process is a child forked from the one that made an object.
// Such a child holds none of that process's threads (the listener, the stop
// rounds, the host's platform) and may find their locks held, so the exit
// handlers it inherits must do nothing of that process's. The backend
// caller holds the one record (DllCaller.h); the exit hooks ask it.
#pragma once

#include <sys/types.h>

class ProcessOwner {
 public:
  ProcessOwner() noexcept;
  bool inForkedChild() const noexcept;

 private:
  const pid_t m_nPid;
};
