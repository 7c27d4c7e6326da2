// The eleven process-wide state objects. Created once, before any window, and
// alive until the process ends; every part reaches them through the App.
//
// Flags are atomics. Each text and the child record sit behind their own lock,
// and no code path holds two of these locks at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "host/launch_control.h"
#include "host/locked.h"
#include "host/shell.h"
#include "platform/process.h"
#include "storage/token_mask.h"

namespace ov {

// The studio-server process this host launched, if any. A server the host merely
// attached to has no record.
using BackendProcess = Locked<std::optional<ChildProcess>>;

// A text the panel shows. It is masked as it is stored, so no code path that
// quotes a studio's answer can put a hub token in front of the user.
class ShownText {
 public:
  std::optional<std::string> get() const { return text_.get(); }
  void set(std::optional<std::string> text) {
    if (text) *text = mask_hub_tokens(*text);
    text_.set(std::move(text));
  }
  // Runs `f` on the text under its lock (test and replace).
  template <class F>
  decltype(auto) with(F&& f) {
    return text_.with([&](std::optional<std::string>& text) -> decltype(auto) {
      // Masks whatever `f` left, after its result is made.
      struct Remask {
        std::optional<std::string>& text;
        ~Remask() {
          if (text) *text = mask_hub_tokens(*text);
        }
      } remask{text};
      return std::forward<F>(f)(text);
    });
  }

 private:
  Locked<std::optional<std::string>> text_;
};

// The text the panel shows as lastError; none means no error.
using HostError = ShownText;

// The current status text, shown as statusMessage; none means nothing to show.
using StatusLine = ShownText;

// The tray's toggle item, filled once when the tray is built.
using TrayToggleItem = Locked<std::shared_ptr<TrayItem>>;

// How a server of ours ended, and which one it was: servers are numbered in the
// order they were stored in BackendProcess.
struct BackendExit {
  std::uint32_t server = 0;
  int code = 0;
};

// The exit of a BackendProcess child that a status query found ended and
// removed before the crash watcher looked; kept so the watcher still sees every
// exit, with the number that tells it whether a newer server has been stored
// since. Lock-free, so it can be set and taken under the BackendProcess lock.
class UnclaimedExit {
 public:
  // An exit not yet taken is replaced: it belonged to an older server.
  void store(BackendExit exit) {
    value_.store(std::uint64_t{exit.server} << 32 | static_cast<std::uint32_t>(exit.code));
  }
  std::optional<BackendExit> take() {
    const std::uint64_t v = value_.exchange(kNone);
    if (v == kNone) return std::nullopt;
    return BackendExit{static_cast<std::uint32_t>(v >> 32),
                       static_cast<int>(static_cast<std::uint32_t>(v))};
  }

 private:
  // Server 2^32-1 with code -1: four billion launches away.
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  std::atomic<std::uint64_t> value_{kNone};
};

struct EngineLiveness {
  std::atomic<bool> healthy{false};    // the latest health check succeeded
  std::atomic<bool> port_open{false};  // the latest probe found 127.0.0.1:8787 accepting
};

struct CrashRestartBudget {
  std::atomic<std::uint64_t> window_start_ms{0};  // ms since the Unix epoch; 0 = no window
  std::atomic<std::uint32_t> crash_count{0};
};

struct ConfigureState {
  ShownText last_error;
  std::atomic<bool> busy{false};
  std::atomic<bool> done{false};
};

struct HostState {
  BackendProcess backend_process;
  // Both belong to backend_process and change only under its lock.
  std::atomic<std::uint32_t> servers_stored{0};  // the number of the server stored last
  UnclaimedExit backend_unclaimed_exit;
  HostError host_error;
  std::atomic<bool> quit_flag{false};  // never cleared once set
  EngineLiveness engine_liveness;
  std::atomic<bool> engine_starting{false};
  std::atomic<bool> engine_stopping{false};
  std::atomic<bool> engine_wanted{false};
  CrashRestartBudget crash_restart_budget;
  ConfigureState configure_state;
  StatusLine status_line;
  TrayToggleItem tray_toggle_item;
  LaunchControl launch_control;
};

}  // namespace ov
