#include <windows.h>

#include <thread>

#include "platform/cancel.h"

namespace ov {

// A manual-reset event: once set it stays signalled for every later wait.
Cancellation::Cancellation() : wake_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

void Cancellation::cancel() {
  cancelled_.store(true);
  if (wake_.valid()) ::SetEvent(wake_.native());
}

bool Cancellation::wait_for(std::chrono::milliseconds pause) const {
  if (cancelled()) return true;
  if (!wake_.valid()) {
    std::this_thread::sleep_for(pause);
    return cancelled();
  }
  ::WaitForSingleObject(wake_.native(), static_cast<DWORD>(pause.count()));
  return cancelled();
}

}  // namespace ov
