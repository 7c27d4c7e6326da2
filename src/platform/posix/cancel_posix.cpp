#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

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

}  // namespace ov
