// What the host core asks of the window system. Implemented by the desktop shell
// and by the headless shell of the test harness; free of any toolkit type so a
// Windows shell can implement it too. Every call may come from any thread unless
// it says otherwise.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov {

// A tray menu item whose text can change after the menu was built.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  // Event-loop thread only.
  virtual Status set_text(std::string_view text) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Pushes an event to the page; `payload_json` is a JSON text. False when it
  // could not be delivered (callers ignore that).
  virtual bool emit(std::string_view event, std::string_view payload_json) = 0;

  // Runs `task` later on the event-loop thread. False when it could not be posted.
  virtual bool post(std::function<void()> task) = 0;

  // The folder holding the application's resource files, when known.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;

  // The shell's resolution of a resource path (on Linux and Windows: resource_dir()/name).
  virtual std::optional<std::filesystem::path> resolve_resource(std::string_view name) = 0;
};

}  // namespace ov
