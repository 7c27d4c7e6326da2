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

std::string_view other_user_notice(const std::optional<std::string>& saved_locale,
                                   bool system_prefers_japanese) {
  const bool japanese = saved_locale ? *saved_locale == "ja" : system_prefers_japanese;
  return japanese ? kOtherUserNoticeJa : kOtherUserNoticeEn;
}

}  // namespace ov
