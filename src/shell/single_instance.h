// The desktop program runs once per user: a second launch brings the running
// host forward and ends, instead of starting a second window, tray icon and
// supervisor that would fight the first over the studio server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/instance.h"

namespace ov {

struct InstanceClaim {
  // Another host runs; it was asked to show its window. End with code 0.
  bool another_runs = false;
  // Held for the life of the process when this launch is the one instance;
  // null as well when the lock could not be taken at all (logged; the host
  // then runs unguarded rather than not at all).
  std::unique_ptr<InstanceLock> lock;
  // Another user's program holds the name (logged): tell the user with
  // other_user_notice and end with a non-zero code.
  bool other_user_holds = false;
};

InstanceClaim claim_single_instance();

// `--quit`: asks this user's running host, if any, to quit as its tray's Quit
// does, and waits for it to end. Never starts a host. The process's exit code:
// 0 when no host runs (any more), 2 (with a line on stderr) when one did not
// end in time.
int quit_running_instance();

// What the user is told when another user's program holds the name, in the
// panel's saved language ("ja" or "en"), else in the system's.
std::string_view other_user_notice(const std::optional<std::string>& saved_locale,
                                   bool system_prefers_japanese);

}  // namespace ov
