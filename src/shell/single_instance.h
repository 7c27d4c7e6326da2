// The desktop program runs once per user: a second launch brings the running
// host forward and ends, instead of starting a second window, tray icon and
// supervisor that would fight the first over the studio server.
#pragma once

#include <memory>

#include "platform/instance.h"

namespace ov {

struct InstanceClaim {
  // Another host runs; it was asked to show its window. End with code 0.
  bool another_runs = false;
  // Held for the life of the process when this launch is the one instance;
  // null as well when the lock could not be taken at all (logged; the host
  // then runs unguarded rather than not at all).
  std::unique_ptr<InstanceLock> lock;
};

InstanceClaim claim_single_instance();

}  // namespace ov
