// What a desktop shell (GTK on Linux, Win32 on Windows) calls back into; the
// program's entry point fills it in the same way on both systems.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/shell.h"

namespace ov {

// Every callback runs on the event-loop thread.
struct DesktopShellHandlers {
  // One panel command: the JSON text of the result, or the error text.
  using CommandReply = std::expected<std::string, std::string>;
  std::function<CommandReply(std::string_view command, const nlohmann::json& args)> command;
  // A close request of the main window; true cancels it.
  std::function<bool()> close_requested;
  std::function<void(std::string_view id)> tray_menu;
  std::function<void(TrayIconEvent event)> tray_click;
  // The window went away for good or the user's session asked the program to end.
  std::function<void()> exit_requested;
};

}  // namespace ov
