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
#include <vector>

#include "platform/result.h"

namespace ov {

// A tray menu item whose text can change after the menu was built.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  // Event-loop thread only.
  virtual Status set_text(std::string_view text) = 0;
};

// The tray icon and its menu, as the core wants them.
struct TraySpec {
  struct Item {
    std::string id;  // empty for a separator
    std::string text;
  };
  std::string id;
  std::string tooltip;
  std::vector<Item> menu;
  std::string toggle_item_id;  // the item whose text changes later
  // The item the desktop's quit shortcut chooses, as if from the menu; none
  // when empty. The window offers it even where no tray icon shows.
  std::string quit_item_id;
};

// What the pointer did to the tray icon, as the shell reports it.
enum class TrayIconEvent {
  left_press,
  left_release,
  right_press,
  right_release,
  middle_click,
  double_click,
  pointer_enter,
  pointer_move,
  pointer_leave,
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

  // The shell's own resolution of a resource path (on Linux and Windows the
  // resource folder joined with `name`).
  virtual std::optional<std::filesystem::path> resolve_resource(std::string_view name) = 0;

  // The rest runs on the event-loop thread only.

  // Builds the tray icon (with the application's default window icon) and its
  // menu; returns the toggle item. The error is returned to the start-up routine.
  virtual Result<std::shared_ptr<TrayItem>> build_tray(const TraySpec& spec) = 0;

  // The main window ("main"). Each operation fails when it does not exist.
  virtual bool has_main_window() = 0;
  virtual Status set_main_window_icon() = 0;  // the built-in 512 × 512 logo
  virtual Status unminimize_main_window() = 0;
  virtual Status show_main_window() = 0;
  virtual Status focus_main_window() = 0;
  virtual Status hide_main_window() = 0;
  virtual Status minimize_main_window() = 0;

  // Whether a notification area shows the tray icon right now: the close rule
  // hides the window only when the icon is there to bring it back.
  virtual bool tray_icon_visible() = 0;

  // Asks the event loop to end with `code`; the shell's exit handling follows.
  virtual Status request_exit(int code) = 0;
};

}  // namespace ov
