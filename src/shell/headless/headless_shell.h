// A shell without a window system, for the test harness: the event loop is a
// task queue run by one thread, events are recorded, and the tray and the main
// window are plain state that the harness reports.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/shell.h"

namespace ov {

class HeadlessShell : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };

  explicit HeadlessShell(std::optional<std::filesystem::path> resource_dir);

  // Runs posted tasks on the calling thread until an exit was requested and
  // the queue is drained; returns the exit code.
  int run_loop();

  // Posts `task` and waits for it to finish on the loop. False when the loop has
  // already ended.
  bool run_on_loop(std::function<void()> task);

  std::vector<Event> events() const;
  std::string toggle_label() const;
  bool window_visible() const;
  void set_window_visible(bool visible);

  bool emit(std::string_view event, std::string_view payload_json) override;
  bool post(std::function<void()> task) override;
  std::optional<std::filesystem::path> resource_dir() override;
  std::optional<std::filesystem::path> resolve_resource(std::string_view name) override;
  Result<std::shared_ptr<TrayItem>> build_tray(const TraySpec& spec) override;
  bool has_main_window() override { return true; }
  Status set_main_window_icon() override { return {}; }
  Status unminimize_main_window() override { return {}; }
  Status show_main_window() override;
  Status focus_main_window() override { return {}; }
  Status hide_main_window() override;
  Status minimize_main_window() override { return {}; }
  // The harness reports its tray as shown, like a desktop with a notification area.
  bool tray_icon_visible() override { return true; }
  Status request_exit(int code) override;

 private:
  class ToggleItem;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  bool loop_ended_ = false;
  std::vector<Event> events_;
  std::shared_ptr<ToggleItem> toggle_;
  bool window_visible_ = true;
  std::optional<std::filesystem::path> resource_dir_;
};

}  // namespace ov
