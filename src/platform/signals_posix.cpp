#include <signal.h>

#include <thread>

#include "platform/signals.h"

namespace ov {

void route_termination_signals(std::function<void()> on_request) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Child processes start with an empty mask (see process_posix.cpp), so they
  // still die of these signals.
  std::thread([set, on_request = std::move(on_request)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) on_request();
    }
  }).detach();
}

}  // namespace ov
