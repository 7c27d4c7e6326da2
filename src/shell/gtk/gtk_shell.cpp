#include "shell/gtk/gtk_shell.h"

#include <cstdio>

#include "platform/env.h"

#include "embedded/window_icon.h"
#include "shell/gtk/gtk_internal.h"
#include "storage/log.h"

namespace ov {
namespace {

constexpr char kAppId[] = "app.orvik.vask.test";
constexpr char kAppName[] = "Orvik Vask";
constexpr char kWindowTitle[] = "Orvik Vask Host";
constexpr int kWindowWidth = 520;
constexpr int kWindowHeight = 720;
constexpr int kLogoSide = 512;
constexpr std::string_view kQuitShortcutLine = "window: Ctrl+Q → quit";

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  const bool cancel = impl.handlers.close_requested && impl.handlers.close_requested();
  return cancel ? TRUE : FALSE;
}

// The window really closed (after Quit, or the close was let through): like
// the last window of any desktop program, that ends the program.
void on_destroy(GtkWidget*, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  impl.window = nullptr;
  impl.view = nullptr;
  if (impl.quitting) return;
  if (impl.handlers.exit_requested) impl.handlers.exit_requested();
  impl.end_loop();
}

// Ctrl+Q chooses the tray menu's Quit: where no notification area shows the
// icon, closing only minimises the window and this is the way out. Held down,
// the key repeats; the program quits once.
gboolean on_quit_shortcut(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  if (impl.quit_item_id.empty() || !impl.handlers.tray_menu) return FALSE;
  if (!std::exchange(impl.quit_chosen, true)) {
    host_log(kQuitShortcutLine);
    impl.handlers.tray_menu(impl.quit_item_id);
  }
  return TRUE;
}

// On the window, not the view: GTK offers a key to the window's accelerators
// before the focused web view, so no page can keep Ctrl+Q from quitting.
void add_quit_shortcut(GtkShell::Impl& impl) {
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(on_quit_shortcut), &impl, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(impl.window), keys);
  g_object_unref(keys);
}

Status no_window() {
  return fail("the main window does not exist");
}

std::string display_error() {
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  const char* x11 = g_getenv("DISPLAY");
  if (!wayland && !x11) return "cannot open display: neither WAYLAND_DISPLAY nor DISPLAY is set";
  std::string names;
  if (wayland) names = std::string("WAYLAND_DISPLAY=") + wayland;
  if (x11) names += std::string(names.empty() ? "" : ", ") + "DISPLAY=" + x11;
  return "cannot open display: " + names;
}

}  // namespace

void GtkShell::Impl::end_loop() {
  quitting = true;
  if (loop) g_main_loop_quit(loop);
}

namespace gtk {

bool post_to_loop(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  // g_idle_add is safe from any thread and always runs the task later, never
  // inside the caller's own stack.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, boxed, delete_posted);
  return true;
}

void show_window_minimised(GtkShell::Impl& impl) {
  impl.hidden_to_tray = false;
  stop_release(impl);
  if (!impl.view) rebuild_panel(impl, false);
  gtk_widget_show(impl.window);
  impl.minimised_by_us = true;
  gtk_window_iconify(GTK_WINDOW(impl.window));
}

GdkPixbuf* load_logo() {
  auto pixels = embedded::window_icon::find("logo-512.rgba");
  if (!pixels || pixels->size() != std::size_t{kLogoSide} * kLogoSide * 4) return nullptr;
  return gdk_pixbuf_new_from_data(pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, kLogoSide, kLogoSide,
                                  kLogoSide * 4, nullptr, nullptr);
}

}  // namespace gtk

GtkShell::GtkShell(std::optional<std::filesystem::path> resource_dir)
    : impl_(std::make_unique<Impl>()), resource_dir_(std::move(resource_dir)) {
  // Read by GTK and WebKit as they start, so set before either does. The panel
  // draws without the GPU, so GDK's OpenGL probe at display open and WebKit's
  // check for DMA-BUF buffers only delayed the web process's launch (by about a
  // tenth of a second); its few scripts run as fast without a JIT, which keeps
  // some 5 MiB out of the web process. With no GPU buffers handed between the
  // processes no render node is ever opened, yet WebKit would load the GL
  // driver into this process (10 MiB, with its compiler) only to look one up:
  // naming one spares that.
  set_library_env("GDK_GL", "disable");
  set_library_env("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  set_library_env("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
  set_library_env("JSC_useJIT", "0");
}

GtkShell::~GtkShell() = default;

void GtkShell::tell_user_before_start(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

bool GtkShell::system_prefers_japanese() {
  const auto lang = env_var("LANG");
  return lang && lang->starts_with("ja");
}

void GtkShell::set_handlers(DesktopShellHandlers handlers) {
  impl_->handlers = std::move(handlers);
}

Status GtkShell::build() {
  g_set_prgname(kAppId);
  g_set_application_name(kAppName);
  // GDK picks Wayland where the session is Wayland and X11 elsewhere.
  if (!gtk_init_check(nullptr, nullptr)) return fail(display_error());
  gtk::note_backend(*impl_);
  // After the display opened: opening it sets the class from the program name,
  // capitalised. WM_CLASS then reads "app.orvik.vask.test" in both halves; on
  // Wayland the program name is the app id.
  gdk_set_program_class(kAppId);
  impl_->release_after = gtk::release_delay();
  impl_->logo = gtk::load_logo();
  if (!impl_->logo) return fail("missing default window icon");
  gtk_window_set_default_icon(impl_->logo);

  auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl_->window = window;
  gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_role(GTK_WINDOW(window), "main");
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), impl_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), impl_.get());
  add_quit_shortcut(*impl_);

  impl_->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), impl_->overlay);
  gtk::create_panel_view(*impl_, false);
  gtk_widget_show_all(window);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  return {};
}

int GtkShell::run_loop() {
  if (!impl_->quitting) g_main_loop_run(impl_->loop);
  loop_ended_ = true;
  gtk::stop_timers(*impl_);
  // The final stop may take seconds: nothing on screen should look alive meanwhile.
  gtk::hide_tray(*impl_);
  if (impl_->window) gtk_widget_hide(impl_->window);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return exit_code_;
}

bool GtkShell::emit(std::string_view event, std::string_view payload_json) {
  auto script = gtk::event_script(event, payload_json);
  if (!script || loop_ended_) return false;
  return gtk::post_to_loop([impl = impl_.get(), script = std::move(*script)] {
    if (!impl->view) return;
    const char* uri = webkit_web_view_get_uri(impl->view);
    if (!uri || !gtk::is_panel_uri(uri)) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

bool GtkShell::post(std::function<void()> task) {
  if (loop_ended_) return false;
  return gtk::post_to_loop(std::move(task));
}

std::optional<std::filesystem::path> GtkShell::resource_dir() {
  return resource_dir_;
}

std::optional<std::filesystem::path> GtkShell::resolve_resource(std::string_view name) {
  if (!resource_dir_) return std::nullopt;
  return *resource_dir_ / std::filesystem::path(name);
}

bool GtkShell::has_main_window() {
  return impl_->window != nullptr;
}

Status GtkShell::set_main_window_icon() {
  if (!impl_->window) return no_window();
  if (!impl_->logo) return fail("missing default window icon");
  gtk_window_set_icon(GTK_WINDOW(impl_->window), impl_->logo);
  return {};
}

Status GtkShell::unminimize_main_window() {
  if (!impl_->window) return no_window();
  if (!impl_->minimised_by_us) {
    gtk_window_deiconify(GTK_WINDOW(impl_->window));
    return {};
  }
  impl_->minimised_by_us = false;
  // Wayland has no request that restores a minimised window; mapping it
  // afresh brings it back on every compositor.
  if (impl_->wayland && gtk_widget_get_visible(impl_->window)) gtk_widget_hide(impl_->window);
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return {};
}

Status GtkShell::show_main_window() {
  if (!impl_->window) return no_window();
  impl_->hidden_to_tray = false;
  gtk::stop_release(*impl_);
  if (!impl_->view) {
    gtk::rebuild_panel(*impl_);
    return {};
  }
  if (impl_->reveal_pending) return {};
  if (!gtk_widget_get_visible(impl_->window) && impl_->hidden_at)
    gtk_window_move(GTK_WINDOW(impl_->window), impl_->hidden_at->first, impl_->hidden_at->second);
  gtk_widget_show(impl_->window);
  return {};
}

Status GtkShell::focus_main_window() {
  if (!impl_->window) return no_window();
  if (impl_->reveal_pending) {
    impl_->focus_on_reveal = true;
    return {};
  }
  gtk::present(*impl_);
  return {};
}

Status GtkShell::hide_main_window() {
  if (!impl_->window) return no_window();
  if (impl_->x11) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
    impl_->hidden_at = std::pair{x, y};
  }
  gtk_widget_hide(impl_->window);
  impl_->hidden_to_tray = true;
  gtk::arm_release(*impl_);
  return {};
}

Status GtkShell::minimize_main_window() {
  if (!impl_->window) return no_window();
  impl_->minimised_by_us = true;
  gtk_window_iconify(GTK_WINDOW(impl_->window));
  return {};
}

Status GtkShell::request_exit(int code) {
  // An exit already under way satisfies the request.
  if (loop_ended_) return {};
  exit_code_ = code;
  gtk::post_to_loop([impl = impl_.get()] { impl->end_loop(); });
  return {};
}

}  // namespace ov
