// The tray menu for StatusNotifier panels, served over com.canonical.dbusmenu
// by libdbusmenu-glib. Items keep the order of the tray's menu; their numeric
// ids are their positions, counted from 1.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "host/shell.h"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace ov::gtk {

inline constexpr char kSniMenuPath[] = "/MenuBar";

class SniMenu {
 public:
  // `opening` runs when a panel is about to show the menu; `chosen` when an
  // item is clicked, with the item's id from the tray's menu.
  SniMenu(const TraySpec& spec, std::function<void()> opening,
          std::function<void(std::string_view id)> chosen);
  ~SniMenu();
  SniMenu(const SniMenu&) = delete;
  SniMenu& operator=(const SniMenu&) = delete;

  void set_text(std::string_view id, std::string_view text);

 private:
  static int on_about_to_show(DbusmenuMenuitem*, void* self);
  static void on_item_activated(DbusmenuMenuitem* item, unsigned timestamp, void* self);

  std::function<void()> opening_;
  std::function<void(std::string_view)> chosen_;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::map<std::string, DbusmenuMenuitem*, std::less<>> items_;
};

}  // namespace ov::gtk
