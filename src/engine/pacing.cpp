/*
 * Each function copies its replacement out of one mutex-guarded set, then calls that copy, or
 * falls back to the real behaviour when it is empty.
 */
#include "engine/pacing.h"

#include <mutex>
#include <thread>

namespace ov {
namespace {

std::mutex clock_mu;
EngineClock test_clock;

}  // namespace

void engine_sleep(std::chrono::milliseconds pause) {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    // The lock covers only the copy: held through the pause, it would stall every other thread's
    // clock reads.
    std::lock_guard lock(clock_mu);
    sleep = test_clock.sleep;
  }
  if (sleep) {
    sleep(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
}

std::uint64_t system_time_ms() {
  std::function<std::uint64_t()> now;
  {
    std::lock_guard lock(clock_mu);
    now = test_clock.now_ms;
  }
  if (now) return now();
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Cast directly, a count of -1 would become the largest 64-bit value.
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

std::chrono::milliseconds engine_time_limit(std::chrono::milliseconds limit) {
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> scaled;
  {
    std::lock_guard lock(clock_mu);
    scaled = test_clock.limit;
  }
  return scaled ? scaled(limit) : limit;
}

void set_engine_clock_for_testing(EngineClock clock) {
  std::lock_guard lock(clock_mu);
  // A call that already took its copy finishes with the old function.
  test_clock = std::move(clock);
}

}  // namespace ov
