// Light while in the tray: once the window has sat hidden for a while with the
// page on its host view, the web view and its processes go; showing the window
// builds them again and the page comes back on the host view with the host's
// current state. The host itself never depends on the page, so nothing else
// notices.
#include <cstring>

#include "platform/env.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/unused_pages.h"
#include "shell/panel_release.h"
#include "storage/log.h"

namespace ov::gtk {
namespace {

// The rebuilt page reports its view once WebKit's processes are up and the
// view is filled in, within a second or so; one that never does must not keep
// the window away.
constexpr guint kRevealDeadlineMs = 5000;

constexpr std::string_view kSettledLine = "panel settled — start-up pages returned to the system";

// The host's state as the panel reads it: when it is what it was as the last
// frame was taken, that frame still shows the truth.
std::string panel_state(GtkShell::Impl& impl) {
  if (!impl.handlers.command) return {};
  auto reply = impl.handlers.command("get_panel_state", nlohmann::json::object());
  return reply ? *reply : std::string();
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void release_now(GtkShell::Impl& impl) {
  host_log(panel::kPanelReleasedLine);
  release_panel_view(impl);
  return_unused_pages();
}

// Start-up maps and runs a great deal once (the GL driver's set-up, the
// libraries' initialisers, WebKit's process launch) that an idle panel never
// touches again; what it does use comes back from the page cache at its next
// touch.
gboolean on_settled(gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  impl.settle_timer = 0;
  return_unused_pages();
  host_log(kSettledLine);
  return G_SOURCE_REMOVE;
}

void on_last_frame(GObject* source, GAsyncResult* result, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  auto* view = WEBKIT_WEB_VIEW(source);
  impl.releasing = false;
  cairo_surface_t* frame = webkit_web_view_get_snapshot_finish(view, result, nullptr);
  impl.last_frame.clear();
  if (frame) {
    if (cairo_surface_write_to_png_stream(frame, append_png, &impl.last_frame) !=
        CAIRO_STATUS_SUCCESS)
      impl.last_frame.clear();
    cairo_surface_destroy(frame);
    impl.last_frame_state = panel_state(impl);
  }
  // Shown again while the frame was being taken: nothing to release.
  if (impl.hidden_to_tray && view == impl.view) release_now(impl);
}

gboolean on_release_due(gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  impl.release_timer = 0;
  if (!impl.hidden_to_tray || !impl.view || impl.page_view != PageView::host || impl.releasing)
    return G_SOURCE_REMOVE;
  impl.releasing = true;
  webkit_web_view_get_snapshot(impl.view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_last_frame, &impl);
  return G_SOURCE_REMOVE;
}

gboolean draw_cover(GtkWidget*, cairo_t* cr, gpointer surface) {
  cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(surface), 0, 0);
  cairo_paint(cr);
  return TRUE;
}

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto& rest = *static_cast<std::string_view*>(closure);
  if (rest.size() < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, rest.data(), length);
  rest.remove_prefix(length);
  return CAIRO_STATUS_SUCCESS;
}

// The last frame over the rebuilt page, drawn at the window's own scale.
// It takes no input: clicks reach the page beneath.
GtkWidget* cover_from(const std::string& png, int scale) {
  std::string_view rest = png;
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read_png, &rest);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_set_device_scale(surface, scale, scale);
  GtkWidget* area = gtk_drawing_area_new();
  g_object_set_data_full(G_OBJECT(area), "ov-frame", surface,
                         reinterpret_cast<GDestroyNotify>(cairo_surface_destroy));
  g_signal_connect(area, "draw", G_CALLBACK(draw_cover), surface);
  return area;
}

void drop_cover(GtkShell::Impl& impl) {
  if (impl.cover) gtk_widget_destroy(std::exchange(impl.cover, nullptr));
}

void reveal(GtkShell::Impl& impl) {
  impl.reveal_pending = false;
  if (!impl.window) return;
  if (impl.hidden_at)
    gtk_window_move(GTK_WINDOW(impl.window), impl.hidden_at->first, impl.hidden_at->second);
  gtk_widget_show(impl.window);
  if (std::exchange(impl.focus_on_reveal, false)) present(impl);
}

// The rebuilt page is ready, or has taken too long to say so.
void page_ready(GtkShell::Impl& impl) {
  if (impl.reveal_timer) g_source_remove(impl.reveal_timer);
  impl.reveal_timer = 0;
  drop_cover(impl);
  if (impl.reveal_pending) reveal(impl);
}

gboolean on_reveal_deadline(gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  impl.reveal_timer = 0;
  page_ready(impl);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::chrono::milliseconds release_delay() {
  return panel::release_delay_from(env_var(panel::kReleaseDelayVariable));
}

void stop_timers(GtkShell::Impl& impl) {
  stop_release(impl);
  for (guint* timer :
       {&impl.reveal_timer, &impl.rescue_timer, &impl.refresh_idle, &impl.settle_timer}) {
    if (*timer) g_source_remove(*timer);
    *timer = 0;
  }
}

void arm_settle(GtkShell::Impl& impl) {
  if (impl.settle_timer) g_source_remove(impl.settle_timer);
  impl.settle_timer = g_timeout_add_seconds(kSettleSeconds, on_settled, &impl);
}

void arm_release(GtkShell::Impl& impl) {
  stop_release(impl);
  const auto ms = static_cast<guint>(impl.release_after.count());
  impl.release_timer = g_timeout_add(ms, on_release_due, &impl);
}

void stop_release(GtkShell::Impl& impl) {
  if (impl.release_timer) g_source_remove(impl.release_timer);
  impl.release_timer = 0;
}

void rebuild_panel(GtkShell::Impl& impl, bool reveal_when_ready) {
  host_log(panel::kPanelRebuiltLine);
  create_panel_view(impl, true);
  const std::string frame = std::exchange(impl.last_frame, {});
  if (!reveal_when_ready) return;
  impl.reveal_timer = g_timeout_add(kRevealDeadlineMs, on_reveal_deadline, &impl);
  // Starting WebKit's processes again takes about half a browser's start. The
  // last frame stands in meanwhile, but only while nothing the panel shows of
  // the host has changed since: the window never shows a stale state.
  if (!frame.empty() && impl.last_frame_state == panel_state(impl))
    impl.cover = cover_from(frame, gtk_widget_get_scale_factor(impl.window));
  if (!impl.cover) {
    impl.reveal_pending = true;
    return;
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(impl.overlay), impl.cover);
  gtk_widget_show(impl.cover);
  reveal(impl);
}

void on_page_view(GtkShell::Impl& impl, PageView view) {
  impl.page_view = view;
  if (view != PageView::host) return;
  if (impl.reveal_pending || impl.cover) page_ready(impl);
  // The page reached the host view while the window was already hidden (a
  // first run finishing in the tray): the wait starts from here.
  if (impl.hidden_to_tray && !impl.release_timer) arm_release(impl);
}

}  // namespace ov::gtk
