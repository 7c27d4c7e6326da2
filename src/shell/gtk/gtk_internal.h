// State shared by the parts of the GTK shell (window, page, tray). Included only
// by the shell's own sources.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/gtk/bridge.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/sni_item.h"
#include "shell/gtk/tray_presence.h"

namespace ov {

struct GtkShell::Impl {
  DesktopShellHandlers handlers;
  GtkWidget* window = nullptr;    // null once destroyed
  GtkWidget* overlay = nullptr;   // the window's content: the view, and the cover over it
  WebKitWebView* view = nullptr;  // null while released
  WebKitWebContext* context = nullptr;
  GdkPixbuf* logo = nullptr;
  GMainLoop* loop = nullptr;
  bool quitting = false;
  bool x11 = false;
  bool wayland = false;

  // Tray.
  GtkWidget* menu = nullptr;
  GtkStatusIcon* xembed = nullptr;  // X11 only, made when first offered
  std::string tray_name;            // the tray's id and tooltip, for that icon
  std::string tray_tooltip;
  std::string quit_item_id;  // chosen by Ctrl+Q as well
  bool quit_chosen = false;
  std::unique_ptr<gtk::SniItem> sni;  // none without a session bus
  gtk::TrayPresence presence;
  guint rescue_timer = 0;
  guint refresh_idle = 0;
  bool tray_closed = false;  // the program is ending
  // Handed over by a StatusNotifier host just before an activation, so that a
  // Wayland compositor lets the window come forward.
  std::string activation_token;

  // Window.
  bool hidden_to_tray = false;
  bool minimised_by_us = false;
  // Where the window was when it was hidden: an X11 window manager places a
  // re-shown window anew otherwise.
  std::optional<std::pair<int, int>> hidden_at;

  // The page, released while the window sits in the tray.
  gtk::PageView page_view = gtk::PageView::welcome;
  std::chrono::milliseconds release_after{60'000};
  guint release_timer = 0;
  guint settle_timer = 0;  // after a page load, until start-up's pages go back
  guint reveal_timer = 0;
  bool reveal_pending = false;  // shown again; waiting for the rebuilt page
  bool focus_on_reveal = false;
  bool releasing = false;  // the last frame is being taken
  // The panel's last frame (PNG) and the host's panel state when it was taken:
  // shown over the rebuilt page until it is ready, when the state is the same.
  std::string last_frame;
  std::string last_frame_state;
  GtkWidget* cover = nullptr;

  void end_loop();
};

namespace gtk {

// The 512 × 512 logo as a pixbuf over the built-in pixels; none when the
// program was built without them.
GdkPixbuf* load_logo();

// Creates the web view with the page, the bridge and the navigation lock, and
// puts it into the window. A `resumed` page knows it replaces a released one.
void create_panel_view(GtkShell::Impl& impl, bool resumed);

// Drops the web view and its processes; the window stays.
void release_panel_view(GtkShell::Impl& impl);

// The page said which view it shows.
void on_page_view(GtkShell::Impl& impl, PageView view);

// The release of the page while hidden in the tray: its delay (from the
// environment), the timer started by hiding and stopped by showing, and the
// rebuild when the window is shown again, which shows the window only once the
// new page is on its host view unless `reveal_when_ready` is false.
std::chrono::milliseconds release_delay();
void arm_release(GtkShell::Impl& impl);
void stop_release(GtkShell::Impl& impl);
void rebuild_panel(GtkShell::Impl& impl, bool reveal_when_ready = true);

// A page finished loading: once it has settled, the heap and the mapped pages
// only its start-up touched go back to the system.
void arm_settle(GtkShell::Impl& impl);

// Stops every timer of the window and tray: the program is ending.
void stop_timers(GtkShell::Impl& impl);

// Notes whether GDK opened an X11 or a Wayland display.
void note_backend(GtkShell::Impl& impl);

// Brings the window forward and gives it the focus, with the activation token
// a StatusNotifier host handed over (Wayland) or the server's time (X11).
void present(GtkShell::Impl& impl);

// Gives the XEmbed icon's window the class `name` (both halves of WM_CLASS),
// now and whenever GTK makes the window anew, without remaking it.
void name_xembed_icon(GtkStatusIcon* icon, const std::string& name);

// Re-evaluates who shows the tray icon and offers the XEmbed icon accordingly.
void refresh_tray(GtkShell::Impl& impl);
void hide_tray(GtkShell::Impl& impl);

// Brings a hidden window back as a minimised one.
void show_window_minimised(GtkShell::Impl& impl);

// Runs `task` on the main loop later; false when it cannot be queued.
bool post_to_loop(std::function<void()> task);

}  // namespace gtk
}  // namespace ov
