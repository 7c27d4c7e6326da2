/*
 * Hands a job to an unjoined thread, or ends the process with code 101.
 */
#include "host/detached.h"

#include <cstdio>
#include <cstdlib>

namespace ov {

void spawn_detached(std::function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::_Exit(101);
  }
}

}  // namespace ov
