// A shell that records what the core asks of it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/shell.h"

namespace ov::testing {

// Stands in for the desktop shell in tests: calls are answered in memory and mostly recorded, and
// a test reads the records back afterwards. Public fields choose the answers, such as a refused
// tray or a failed emit, and are meant to be set before other threads call in. Each class guards
// its records with its own mutex, and the readers return copies, so a test can look while calls
// still arrive.
class FakeTrayItem : public TrayItem {
 public:
  Status set_text(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ = text;
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };

  bool emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mu_);
    // Recorded even when emit_succeeds is false, so a test can see what was attempted.
    events_.push_back({std::string(event), std::string(payload_json)});
    return emit_succeeds;
  }
  // Posted tasks run at once on the caller's thread.
  bool post(std::function<void()> task) override {
    {
      // The lock ends with this scope, before the task runs: a task that calls emit or
      // show_main_window takes the same non-recursive mutex and would otherwise deadlock.
      std::lock_guard lock(mu_);
      ++posted_;
    }
    task();
    return true;
  }
  std::optional<std::filesystem::path> resource_dir() override { return resource_dir_value; }
  std::optional<std::filesystem::path> resolve_resource(std::string_view name) override {
    // With no folder set there is no answer; otherwise the name is joined without checking that
    // the file exists, so "/res" and "a.png" give "/res/a.png".
    if (!resource_dir_value) return std::nullopt;
    return *resource_dir_value / name;
  }

  Result<std::shared_ptr<TrayItem>> build_tray(const TraySpec& spec) override {
    std::lock_guard lock(mu_);
    // Kept before the refusal, so tray() returns the latest spec even when the build failed.
    tray_ = spec;
    if (!tray_succeeds) return fail("tray refused");
    return toggle_item;
  }
  bool has_main_window() override { return true; }
  Status set_main_window_icon() override { return record("icon"); }
  Status unminimize_main_window() override { return record("unminimize"); }
  Status show_main_window() override { return record("show"); }
  Status focus_main_window() override { return record("focus"); }
  Status hide_main_window() override { return record("hide"); }
  Status minimize_main_window() override { return record("minimize"); }
  bool tray_icon_visible() override { return tray_visible; }
  Status request_exit(int code) override { return record("exit " + std::to_string(code)); }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> window_calls() const {
    std::lock_guard lock(mu_);
    return window_calls_;
  }
  std::optional<TraySpec> tray() const {
    std::lock_guard lock(mu_);
    return tray_;
  }
  int posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }

  bool emit_succeeds = true;
  bool tray_succeeds = true;
  bool tray_visible = true;
  std::optional<std::filesystem::path> resource_dir_value;
  // Every successful build_tray hands out this same item, so a test reads the text set on it from
  // here.
  std::shared_ptr<FakeTrayItem> toggle_item = std::make_shared<FakeTrayItem>();

 private:
  // Window calls and exit requests share one list, which keeps their order across kinds;
  // request_exit(3) only adds "exit 3" and the process goes on.
  Status record(std::string call) {
    std::lock_guard lock(mu_);
    window_calls_.push_back(std::move(call));
    return {};
  }
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> window_calls_;
  std::optional<TraySpec> tray_;
  int posted_ = 0;
};

}  // namespace ov::testing
