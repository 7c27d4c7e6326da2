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

// `--quit`: asks this user's running host, if any, to quit as its tray's Quit
// does, and waits for it to end. Never starts a host. The process's exit code:
// 0 when no host runs (any more), 2 (with a line on stderr) when one did not
// end in time.
int quit_running_instance();

}  // namespace ov
