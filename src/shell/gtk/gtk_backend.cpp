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
namespace {

#ifdef GDK_WINDOWING_X11
void set_window_class(GtkWidget* plug, gpointer name) {
  GdkWindow* window = gtk_widget_get_window(plug);
  if (!window || !GDK_IS_X11_WINDOW(window)) return;
  const std::string text = static_cast<const char*>(name);
  const std::string value = text + '\0' + text + '\0';
  gdk_property_change(window, gdk_atom_intern_static_string("WM_CLASS"),
                      gdk_atom_intern_static_string("STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(value.data()),
                      static_cast<gint>(value.size()));
}
#endif

}  // namespace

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

void name_xembed_icon([[maybe_unused]] GtkStatusIcon* icon,
                      [[maybe_unused]] const std::string& name) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const guint32 xid = gtk_status_icon_get_x11_window_id(icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GdkWindow* window = gdk_x11_window_lookup_for_display(display, xid);
  gpointer plug = nullptr;
  if (window) gdk_window_get_user_data(window, &plug);
  if (!plug) return;
  // Kept by the window: GTK remakes it when the notification area restarts.
  char* kept = g_strdup(name.c_str());
  g_object_set_data_full(G_OBJECT(plug), "ov-class", kept, g_free);
  set_window_class(GTK_WIDGET(plug), kept);
  g_signal_connect_after(plug, "realize", G_CALLBACK(set_window_class), kept);
#endif
}

}  // namespace ov::gtk
