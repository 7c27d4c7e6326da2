#include "shell/single_instance.h"

#include <chrono>
#include <cstdio>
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
// A quit stops the studio server first, which may take its full 15 s and the
// exit's own stop after it.
constexpr auto kQuitWait = 60s;

constexpr std::string_view kOtherUserNoticeEn =
    "Orvik Vask cannot start: a program of another user on this PC holds the name that keeps "
    "Orvik Vask running only once for you.\n\nSign the other users out or restart the PC, then "
    "start Orvik Vask again.";
constexpr std::string_view kOtherUserNoticeJa =
    "Orvik Vask を起動できません。このPCの別のユーザーのプログラムが、Orvik Vask "
    "の多重起動を防ぐための名前を使用しています。\n\n他のユーザーをサインアウトするか PC "
    "を再起動してから、もう一度 Orvik Vask を起動してください。";

}  // namespace

InstanceClaim claim_single_instance() {
  const auto fallback = user_data_dir();
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    auto lock = InstanceLock::try_acquire(kInstanceName, fallback);
    if (!lock && lock.error().starts_with(kLockHeldByOtherUser)) {
      host_log("single-instance lock " + lock.error() + " — this launch ends");
      InstanceClaim refused;
      refused.other_user_holds = true;
      return refused;
    }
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

int quit_running_instance() {
  const auto fallback = user_data_dir();
  const auto deadline = std::chrono::steady_clock::now() + kQuitWait;
  for (;;) {
    // Free (or not to be had at all): no host of this user runs.
    auto lock = InstanceLock::try_acquire(kInstanceName, fallback);
    if (!lock || *lock) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A host still starting answers once it listens; one ending lets go of the lock.
    if (auto ended = ask_running_instance_to_quit(kInstanceName, fallback, left)) {
      if (*ended) return 0;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kHandOverPause);
  }
  std::fputs("Orvik Vask did not quit within 60 seconds.\n", stderr);
  return 2;
}

std::string_view other_user_notice(const std::optional<std::string>& saved_locale,
                                   bool system_prefers_japanese) {
  const bool japanese = saved_locale ? *saved_locale == "ja" : system_prefers_japanese;
  return japanese ? kOtherUserNoticeJa : kOtherUserNoticeEn;
}

}  // namespace ov
