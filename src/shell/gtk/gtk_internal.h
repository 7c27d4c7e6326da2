// State shared by the parts of the GTK shell (window, page, tray). Included only
// by the shell's own sources.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <utility>

#include "shell/gtk/bridge.h"
#include "shell/gtk/gtk_shell.h"

namespace ov {

struct GtkShell::Impl {
  GtkShellHandlers handlers;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  GdkPixbuf* logo = nullptr;
  GtkStatusIcon* tray = nullptr;
  GtkWidget* menu = nullptr;
  GMainLoop* loop = nullptr;
  bool quitting = false;
  // Where the window was when it was hidden: the window manager places a
  // re-shown window anew otherwise.
  std::optional<std::pair<int, int>> hidden_at;

  void end_loop();
};

namespace gtk {

// The 512 × 512 logo as a pixbuf over the built-in pixels; none when the
// program was built without them.
GdkPixbuf* load_logo();

// Creates the web view with the page, the bridge and the navigation lock.
WebKitWebView* create_panel_view(GtkShell::Impl& impl);

// Whether a notification area holds the tray icon right now.
bool tray_embedded(GtkShell::Impl& impl);
void hide_tray(GtkShell::Impl& impl);

// Runs `task` on the main loop later; false when it cannot be queued.
bool post_to_loop(std::function<void()> task);

}  // namespace gtk
}  // namespace ov
