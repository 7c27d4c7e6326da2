/*
 * Runs judge_crash over a table of window start, earlier crashes and current time, and compares
 * both parts of its answer: whether to restart and whether a new window opens.
 */
#include "engine/crash_budget.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

constexpr std::uint64_t kT = 1'700'000'000'000;  // some time in 2023, in ms

struct Case {
  const char* name;
  std::uint64_t window_start;
  std::uint32_t count;
  std::uint64_t now;
  CrashJudgement expected;
};

TEST(CrashBudget, Judgements) {
  // The count leaves out the crash being judged: 2 still restarts, 3 does not. The window includes
  // its end, so kT + 600'000 is inside and kT + 600'001 opens a new one.
  const Case cases[] = {
      {"first crash opens a window", 0, 0, kT, {true, true}},
      {"second crash in the window", kT, 1, kT + 1000, {true, false}},
      {"third crash in the window", kT, 2, kT + 2000, {true, false}},
      {"fourth crash gives up", kT, 3, kT + 3000, {false, false}},
      {"after giving up, still no restart", kT, 4, kT + 4000, {false, false}},
      {"exactly ten minutes later is still inside", kT, 3, kT + 600'000, {false, false}},
      {"just over ten minutes opens a new window", kT, 3, kT + 600'001, {true, true}},
      {"clock set back an hour counts as no time", kT, 3, kT - 3'600'000, {false, false}},
      {"clock set back with room left restarts", kT, 1, kT - 3'600'000, {true, false}},
  };
  // A failed row does not stop the loop; its name tells which one it was.
  for (const auto& c : cases) {
    const auto j = judge_crash(c.window_start, c.count, c.now);
    EXPECT_EQ(j.restart, c.expected.restart) << c.name;
    EXPECT_EQ(j.new_window, c.expected.new_window) << c.name;
  }
}

}  // namespace
}  // namespace ov
