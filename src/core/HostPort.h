// What the core needs of the host, and no more: a way back to the
// JavaScript thread from another thread. The binding passes it in.
#pragma once

#include <functional>
#include <memory>

// A way from any thread to one JavaScript thread's loop. Made and destroyed
// on that JavaScript thread; send() from any thread makes `onSignal` run
// there soon, and several sends may be joined into one run.
class Signal {
 public:
  virtual ~Signal() = default;
  virtual void send() noexcept = 0;
};

class HostPort {
 public:
  virtual ~HostPort() = default;
  // JavaScript thread: a signal to the calling thread's loop, which keeps
  // that loop alive (and an environment teardown waiting) until the signal
  // is destroyed. Null when the host cannot make one.
  virtual std::unique_ptr<Signal> newSignal(std::function<void()> onSignal) = 0;
};
