/*
 * Builds a libdbusmenu item tree from the tray's menu once, in the constructor, and serves it at
 * kSniMenuPath. A panel's signals arrive in two static handlers, which get the SniMenu as their
 * user data and pass the news on to the callbacks given at construction. For later relabelling,
 * items_ maps the tray's ids to items; its pointers are borrowed and stay valid because the root
 * holds the items.
 */
#include "shell/gtk/sni_menu.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace ov::gtk {
namespace {

constexpr char kIdKey[] = "ov-id";

}  // namespace

SniMenu::SniMenu(const TraySpec& spec, std::function<void()> opening,
                 std::function<void(std::string_view id)> chosen)
    : opening_(std::move(opening)), chosen_(std::move(chosen)) {
  // The dbusmenu protocol reserves id 0 for the root, so the entries below start at 1.
  root_ = dbusmenu_menuitem_new_with_id(0);
  dbusmenu_menuitem_property_set(root_, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  g_signal_connect(root_, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(on_about_to_show),
                   this);
  int position = 0;
  for (const auto& entry : spec.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(++position);
    if (entry.id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      // The item keeps its own copy of the id, freed along with it, so a click can be answered
      // after `spec` is gone.
      g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                       this);
      items_.emplace(entry.id, item);
    }
    dbusmenu_menuitem_child_append(root_, item);
    g_object_unref(item);  // the root holds it
  }
  server_ = dbusmenu_server_new(kSniMenuPath);
  dbusmenu_server_set_root(server_, root_);
}

SniMenu::~SniMenu() {
  // The handlers carry a bare `this`, so they are cut off before the references are dropped: an
  // item someone else still holds can then no longer call into a dead menu.
  g_signal_handlers_disconnect_by_data(root_, this);
  for (auto& [id, item] : items_) g_signal_handlers_disconnect_by_data(item, this);
  g_object_unref(server_);
  g_object_unref(root_);
}

void SniMenu::set_text(std::string_view id, std::string_view text) {
  auto it = items_.find(id);
  // Separators never enter the map, so an empty id ends here, as does an unknown one.
  if (it == items_.end()) return;
  dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL,
                                 std::string(text).c_str());
}

int SniMenu::on_about_to_show(DbusmenuMenuitem*, void* self) {
  auto& menu = *static_cast<SniMenu*>(self);
  if (menu.opening_) menu.opening_();
  return FALSE;
}

void SniMenu::on_item_activated(DbusmenuMenuitem* item, unsigned, void* self) {
  auto& menu = *static_cast<SniMenu*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id && menu.chosen_) menu.chosen_(id);
}

}  // namespace ov::gtk
