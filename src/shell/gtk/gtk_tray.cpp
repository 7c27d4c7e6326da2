// The tray icon in the two forms Linux panels understand: a StatusNotifierItem
// on the session bus (KDE, GNOME's AppIndicator extension and most current
// panels, on X11 and Wayland alike) and, on X11 only, an XEmbed GtkStatusIcon
// for the notification areas that still embed. At most one is offered at once,
// and the shell always knows whether either is on screen.
#include "embedded/tray_icons.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/sni_format.h"
#include "storage/log.h"

// GtkStatusIcon and gtk_menu_popup are deprecated in GTK3 without a successor
// that works with XEmbed notification areas.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace ov {
namespace {

constexpr char kAppId[] = "app.orvik.vask.test";
constexpr char kTrayTitle[] = "Orvik Vask";
constexpr int kPixmapSides[] = {16, 24, 32, 48, 64, 128};
// How long a lost icon may take to come back (a panel restarting, the XEmbed
// icon docking after the StatusNotifier host left) before a hidden window is
// brought back.
constexpr guint kRescueDelayMs = 3000;
constexpr std::string_view kRescueLine =
    "tray icon gone while the window was hidden — window shown minimised";

class ShellTrayItem final : public TrayItem {
 public:
  ShellTrayItem(GtkShell::Impl& impl, std::string id, GtkWidget* item)
      : impl_(impl), id_(std::move(id)), item_(GTK_WIDGET(g_object_ref(item))) {}
  ~ShellTrayItem() override { g_object_unref(item_); }
  Status set_text(std::string_view text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_), std::string(text).c_str());
    if (impl_.sni) impl_.sni->set_item_text(id_, text);
    return {};
  }

 private:
  GtkShell::Impl& impl_;
  std::string id_;
  GtkWidget* item_;
};

void report(GtkShell::Impl& impl, TrayIconEvent click) {
  if (impl.handlers.tray_click) impl.handlers.tray_click(click);
}

void on_menu_item(GtkMenuItem* item, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ov-id"));
  if (id && impl.handlers.tray_menu) impl.handlers.tray_menu(id);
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

gboolean refresh_later(gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  impl.refresh_idle = 0;
  gtk::refresh_tray(impl);
  return G_SOURCE_REMOVE;
}

// Not from inside the signal: the icon is still in the middle of showing or
// hiding itself, and refreshing may show or hide it again.
void on_embedded_changed(GObject*, GParamSpec*, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  if (!impl.refresh_idle) impl.refresh_idle = g_idle_add(refresh_later, &impl);
}

// The XEmbed icon, made the first time it is offered. GtkStatusIcon shows
// its window as it is made; hidden or remade before that window's first
// configure (gtk_status_icon_set_name remakes it), GTK loses count of the
// window's frozen updates and GDK asserts when the icon maps. So it is never
// made hidden, and named without gtk_status_icon_set_name.
GtkStatusIcon* create_xembed_icon(GtkShell::Impl& impl) {
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(impl.logo);
  gtk::name_xembed_icon(icon, impl.tray_name);
  gtk_status_icon_set_title(icon, kTrayTitle);
  gtk_status_icon_set_tooltip_text(icon, impl.tray_tooltip.c_str());
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button_press), &impl);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button_release), &impl);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), &impl);
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_embedded_changed), &impl);
  return icon;
}

// The pixmaps panels get when their icon theme lacks ours: the built-in icon
// set, as ARGB32 in network byte order.
std::vector<gtk::SniPixmap> sni_pixmaps() {
  std::vector<gtk::SniPixmap> out;
  for (int side : kPixmapSides) {
    const std::string path =
        std::to_string(side) + "x" + std::to_string(side) + "/apps/" + kAppId + ".png";
    auto png = embedded::tray_icons::find(path);
    if (!png) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool read = gdk_pixbuf_loader_write(loader, png->data(), png->size(), nullptr) &&
                      gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf && gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4 &&
        gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
      const int w = gdk_pixbuf_get_width(pixbuf);
      const int h = gdk_pixbuf_get_height(pixbuf);
      out.push_back({w, h,
                     gtk::sni_argb_from_rgba(gdk_pixbuf_read_pixels(pixbuf), w, h,
                                             gdk_pixbuf_get_rowstride(pixbuf))});
    }
    g_object_unref(loader);
  }
  return out;
}

gtk::SniLook sni_look() {
  const bool themed = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kAppId);
  return {kTrayTitle, themed ? kAppId : "", sni_pixmaps()};
}

gtk::SniEvents sni_events(GtkShell::Impl& impl) {
  GtkShell::Impl* p = &impl;
  return {
      .activate = [p] { report(*p, TrayIconEvent::left_release); },
      .secondary_activate = [p] { report(*p, TrayIconEvent::middle_click); },
      .menu_opening = [p] { report(*p, TrayIconEvent::right_press); },
      .menu_item =
          [p](std::string_view id) {
            if (p->handlers.tray_menu) p->handlers.tray_menu(id);
          },
      .activation_token = [p](std::string token) { p->activation_token = std::move(token); },
      .facts_changed = [p] { gtk::refresh_tray(*p); },
  };
}

gboolean rescue_hidden_window(gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  impl.rescue_timer = 0;
  if (impl.presence.icon_visible() || !impl.hidden_to_tray || !impl.window) return G_SOURCE_REMOVE;
  host_log(kRescueLine);
  gtk::show_window_minimised(impl);
  return G_SOURCE_REMOVE;
}

}  // namespace

namespace gtk {

void refresh_tray(GtkShell::Impl& impl) {
  if (impl.tray_closed) return;
  if (!impl.menu) return;
  TrayFacts facts;
  facts.x11 = impl.x11;
  if (impl.sni) impl.sni->fill(facts);
  const bool offer = xembed_wanted(facts);
  if (offer && !impl.xembed)
    impl.xembed = create_xembed_icon(impl);
  else if (impl.xembed && gtk_status_icon_get_visible(impl.xembed) != offer)
    gtk_status_icon_set_visible(impl.xembed, offer);
  facts.xembed_embedded = impl.xembed && offer && gtk_status_icon_is_embedded(impl.xembed);
  auto line = impl.presence.update(facts);
  if (!line) return;
  host_log(*line);
  // A window hidden to the tray has no way back once the icon is gone for good.
  if (!impl.presence.icon_visible() && impl.hidden_to_tray && !impl.rescue_timer)
    impl.rescue_timer = g_timeout_add(kRescueDelayMs, rescue_hidden_window, &impl);
}

void hide_tray(GtkShell::Impl& impl) {
  impl.tray_closed = true;
  if (impl.xembed) gtk_status_icon_set_visible(impl.xembed, FALSE);
  if (impl.sni) impl.sni->withdraw();
}

}  // namespace gtk

bool GtkShell::tray_icon_visible() {
  return impl_->presence.icon_visible();
}

Result<std::shared_ptr<TrayItem>> GtkShell::build_tray(const TraySpec& spec) {
  if (impl_->menu) return fail("the tray is already built");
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
    if (entry.id == spec.toggle_item_id)
      toggle = std::make_shared<ShellTrayItem>(*impl_, entry.id, item);
  }
  if (!toggle) {
    gtk_widget_destroy(menu);
    return fail("tray menu has no item " + spec.toggle_item_id);
  }
  gtk_widget_show_all(menu);
  impl_->tray_name = spec.id;
  impl_->tray_tooltip = spec.tooltip;
  impl_->quit_item_id = spec.quit_item_id;
  impl_->menu = GTK_WIDGET(g_object_ref_sink(menu));

  if (auto sni = gtk::SniItem::create(spec, sni_look(), sni_events(*impl_))) {
    impl_->sni = std::move(*sni);
  } else {
    host_log("StatusNotifier tray unavailable: " + sni.error());
  }
  gtk::refresh_tray(*impl_);
  return toggle;
}

}  // namespace ov

G_GNUC_END_IGNORE_DEPRECATIONS
