#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "platform/cancel.h"

namespace ov {

Cancellation::Cancellation() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Cancellation::cancel() {
  cancelled_.store(true);
  if (!wake_.valid()) return;
  // Never read back: the counter stays above zero, so every later poll sees it ready.
  const std::uint64_t one = 1;
  (void)!::write(wake_.native(), &one, sizeof one);
}

bool Cancellation::wait_for(std::chrono::milliseconds pause) const {
  if (cancelled()) return true;
  if (!wake_.valid()) {
    std::this_thread::sleep_for(pause);
    return cancelled();
  }
  pollfd fd{wake_.native(), POLLIN, 0};
  (void)::poll(&fd, 1, static_cast<int>(pause.count()));
  return cancelled();
}

}  // namespace ov
