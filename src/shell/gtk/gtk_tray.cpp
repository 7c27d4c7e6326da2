// The tray icon: a GtkStatusIcon, which speaks the XEmbed system-tray protocol
// that every notification area on X11 understands.
#include "shell/gtk/gtk_internal.h"

// GtkStatusIcon and gtk_menu_popup are deprecated in GTK3 without a successor
// that works with XEmbed notification areas.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace ov {
namespace {

class GtkTrayItem final : public TrayItem {
 public:
  explicit GtkTrayItem(GtkWidget* item) : item_(GTK_WIDGET(g_object_ref(item))) {}
  ~GtkTrayItem() override { g_object_unref(item_); }
  Status set_text(std::string_view text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_), std::string(text).c_str());
    return {};
  }

 private:
  GtkWidget* item_;
};

void on_menu_item(GtkMenuItem* item, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ov-id"));
  if (id && impl.handlers.tray_menu) impl.handlers.tray_menu(id);
}

void report(GtkShell::Impl& impl, TrayIconEvent click) {
  if (impl.handlers.tray_click) impl.handlers.tray_click(click);
}

gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) {
    report(impl, TrayIconEvent::double_click);
  } else if (event->button == 1) {
    report(impl, TrayIconEvent::left_press);
  } else if (event->button == 2) {
    report(impl, TrayIconEvent::middle_click);
  } else if (event->button == 3) {
    // Relabels the toggle before "popup-menu" opens the menu.
    report(impl, TrayIconEvent::right_press);
  }
  return FALSE;
}

gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  if (event->button == 1) report(impl, TrayIconEvent::left_release);
  if (event->button == 3) report(impl, TrayIconEvent::right_release);
  return FALSE;
}

void on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  gtk_menu_popup(GTK_MENU(impl.menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                 time);
}

}  // namespace

namespace gtk {

bool tray_embedded(GtkShell::Impl& impl) {
  return impl.tray && gtk_status_icon_is_embedded(impl.tray);
}

void hide_tray(GtkShell::Impl& impl) {
  if (impl.tray) gtk_status_icon_set_visible(impl.tray, FALSE);
}

}  // namespace gtk

Result<std::shared_ptr<TrayItem>> GtkShell::build_tray(const TraySpec& spec) {
  if (impl_->tray) return fail("the tray is already built");
  if (!impl_->logo) return fail("missing default window icon");
  GtkWidget* menu = gtk_menu_new();
  std::shared_ptr<TrayItem> toggle;
  for (const auto& entry : spec.menu) {
    if (entry.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    g_object_set_data_full(G_OBJECT(item), "ov-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (entry.id == spec.toggle_item_id) toggle = std::make_shared<GtkTrayItem>(item);
  }
  if (!toggle) {
    gtk_widget_destroy(menu);
    return fail("tray menu has no item " + spec.toggle_item_id);
  }
  gtk_widget_show_all(menu);
  impl_->menu = GTK_WIDGET(g_object_ref_sink(menu));

  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(impl_->logo);
  gtk_status_icon_set_name(icon, spec.id.c_str());
  gtk_status_icon_set_title(icon, "Orvik Vask");
  gtk_status_icon_set_tooltip_text(icon, spec.tooltip.c_str());
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button_press), impl_.get());
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button_release), impl_.get());
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), impl_.get());
  gtk_status_icon_set_visible(icon, TRUE);
  impl_->tray = icon;
  return toggle;
}

}  // namespace ov

G_GNUC_END_IGNORE_DEPRECATIONS
