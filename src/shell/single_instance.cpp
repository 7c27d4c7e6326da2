#include "shell/single_instance.h"

#include <chrono>
#include <thread>

#include "storage/locations.h"
#include "storage/log.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInstanceName = "app.orvik.vask.test";
// Long enough for a first instance that is still starting to begin answering.
constexpr auto kHandOverWait = 5s;
constexpr auto kHandOverPause = 100ms;

}  // namespace

InstanceClaim claim_single_instance() {
  const auto fallback = user_data_dir();
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    auto lock = InstanceLock::try_acquire(kInstanceName, fallback);
    if (!lock) {
      host_log("single-instance lock unavailable (" + lock.error() + ") — running without it");
      return {};
    }
    if (*lock) return {false, std::move(*lock)};
    // Held: the holder may still be starting, or be ending right now (then
    // the lock comes free and the next round takes it).
    if (ask_running_instance_to_show(kInstanceName, fallback)) {
      host_log("Orvik Vask is already running — asked it to show its window; this launch ends");
      return {true, nullptr};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      host_log("Orvik Vask is already running but did not answer; this launch ends");
      return {true, nullptr};
    }
    std::this_thread::sleep_for(kHandOverPause);
  }
}

}  // namespace ov
