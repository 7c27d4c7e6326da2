#include <windows.h>

#include "platform/cancel.h"

namespace ov {

// A manual-reset event: once set it stays signalled for every later wait.
Cancellation::Cancellation() : wake_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

void Cancellation::cancel() {
  cancelled_.store(true);
  if (wake_.valid()) ::SetEvent(wake_.native());
}

}  // namespace ov
