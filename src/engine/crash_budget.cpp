/*
 * Decides whether a crashed server is restarted, from the caller's window and count; it keeps no
 * state itself.
 */
#include "engine/crash_budget.h"

namespace ov {

CrashJudgement judge_crash(std::uint64_t window_start_ms, std::uint32_t crash_count,
                           std::uint64_t now_ms) {
  const std::uint64_t elapsed = now_ms > window_start_ms ? now_ms - window_start_ms : 0;
  // A crash exactly 600000 ms after the start still belongs to the old window.
  if (window_start_ms == 0 || elapsed > kCrashWindowMs) return {true, true};
  return {crash_count < kRestartsPerWindow, false};
}

}  // namespace ov
