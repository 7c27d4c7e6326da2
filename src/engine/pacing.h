// The clock and the pauses of the engine's waiting loops. Tests may replace
// them to run hours of supervision in moments; the waits themselves stay the
// constants written beside the code that uses them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ov {

// Sleeps the calling thread for `pause` (or what a test put in its place).
void engine_sleep(std::chrono::milliseconds pause);

// The system time in milliseconds since the Unix epoch; a time before 1970 reads as 0.
std::uint64_t system_time_ms();

// A bound on an outside program that may run for minutes (the import
// preflight), as the caller should apply it.
std::chrono::milliseconds engine_time_limit(std::chrono::milliseconds limit);

struct EngineClock {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::uint64_t()> now_ms;
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> limit;
};

// Tests only: replaces the pauses and the clock for every thread; an empty
// member restores the real one.
void set_engine_clock_for_testing(EngineClock clock);

}  // namespace ov
