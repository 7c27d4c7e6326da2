// A request, raised from another thread, to give up waiting for a child process:
// a stop that comes while a start still unpacks the runtime or checks its
// interpreter. Raising it wakes such a wait at once; the waiting thread then
// kills the child with its tree itself, since only it knows the child has not
// been reaped yet (so a reused process id is never hit).
#pragma once

#include <atomic>

#include "platform/handle.h"

namespace ov {

class Cancellation {
 public:
  Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Any thread, any number of times; it is never lowered again.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // For the process layer's waits: ready once raised. Invalid when the system
  // would not make one; those waits then look at cancelled() every 50 ms.
  const OwnedHandle& wake_handle() const { return wake_; }

 private:
  std::atomic<bool> cancelled_{false};
  OwnedHandle wake_;
};

}  // namespace ov
