// A shell that records what the core asks of it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace ov::testing {

class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };

  bool emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::string(payload_json)});
    return emit_succeeds;
  }
  // Posted tasks run at once on the caller's thread.
  bool post(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      ++posted_;
    }
    task();
    return true;
  }
  std::optional<std::filesystem::path> resource_dir() override { return resource_dir_value; }
  std::optional<std::filesystem::path> resolve_resource(std::string_view name) override {
    if (!resource_dir_value) return std::nullopt;
    return *resource_dir_value / name;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }

  bool emit_succeeds = true;
  std::optional<std::filesystem::path> resource_dir_value;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  int posted_ = 0;
};

}  // namespace ov::testing
