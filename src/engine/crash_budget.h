// The crash budget: how many automatic restarts a crashing server gets.
#pragma once

#include <chrono>
#include <cstdint>

namespace ov {

inline constexpr std::uint64_t kCrashWindowMs = 600'000;  // 10 minutes
inline constexpr std::uint32_t kRestartsPerWindow = 3;

struct CrashJudgement {
  bool restart;     // false: give up
  bool new_window;  // the crash opens a window: start = now, count = 1
};

// Judges a crash at `now_ms` against the window opened at `window_start_ms`
// (0 = none) holding `crash_count` crashes. A clock set back counts as no time
// passed. Otherwise the count goes up by one, and the crash is restarted while
// the count before it was below 3.
CrashJudgement judge_crash(std::uint64_t window_start_ms, std::uint32_t crash_count,
                           std::uint64_t now_ms);

}  // namespace ov
