// What differs between GDK's X11 and Wayland backends. Kept in a file of its
// own: Xlib's headers define a macro named Status, which the rest of the shell
// uses as a type.
#include "shell/gtk/gtk_internal.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace ov::gtk {

void note_backend(GtkShell::Impl& impl) {
  [[maybe_unused]] GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
  impl.x11 = GDK_IS_X11_DISPLAY(display);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  impl.wayland = GDK_IS_WAYLAND_DISPLAY(display);
#endif
}

void present(GtkShell::Impl& impl) {
  guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_WAYLAND
  // GDK hands the token to the compositor with the focus request; without it
  // KDE and GNOME only mark the window as wanting attention.
  if (impl.wayland && !impl.activation_token.empty())
    gdk_wayland_display_set_startup_notification_id(gtk_widget_get_display(impl.window),
                                                    impl.activation_token.c_str());
#endif
  impl.activation_token.clear();
#ifdef GDK_WINDOWING_X11
  // A click on a StatusNotifier icon reaches us over D-Bus with no event time;
  // the server's clock stands in, so focus-stealing prevention lets it through.
  if (impl.x11 && time == GDK_CURRENT_TIME && gtk_widget_get_realized(impl.window))
    time = gdk_x11_get_server_time(gtk_widget_get_window(impl.window));
#endif
  gtk_window_present_with_time(GTK_WINDOW(impl.window), time);
}

}  // namespace ov::gtk
