// The tray icon as a StatusNotifierItem on the session bus, with its menu
// served by DbusmenuServer. This is what KDE, GNOME's AppIndicator extension
// and most current panels show, on X11 and on Wayland alike. It registers with
// the StatusNotifierWatcher each time one appears and follows whether a host
// (a panel) is there to show it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/shell.h"
#include "platform/result.h"
#include "shell/gtk/tray_presence.h"

namespace ov::gtk {

// What a panel did to the icon. Each runs on the main loop.
struct SniEvents {
  std::function<void()> activate;            // primary click
  std::function<void()> secondary_activate;  // middle click
  std::function<void()> menu_opening;        // the menu is about to be drawn
  std::function<void(std::string_view id)> menu_item;
  std::function<void(std::string token)> activation_token;  // for the next activation
  std::function<void()> facts_changed;                      // watcher, registration or host changed
};

struct SniPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;  // as sni_argb_from_rgba gives it
};

struct SniLook {
  std::string title;
  std::string icon_name;  // empty when the icon theme lacks ours
  std::vector<SniPixmap> pixmaps;
};

class SniItem {
 public:
  // Exports the item and its menu and starts following the watcher. Fails
  // when there is no session bus.
  static Result<std::unique_ptr<SniItem>> create(const TraySpec& spec, SniLook look,
                                                 SniEvents events);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  // Relabels a menu item; panels hear it as ItemsPropertiesUpdated.
  void set_item_text(std::string_view id, std::string_view text);

  // Fills in what the StatusNotifier side knows.
  void fill(TrayFacts& facts) const;

  // Gives up the bus name, so the watcher drops the icon at once.
  void withdraw();

  struct State;

 private:
  explicit SniItem(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace ov::gtk
